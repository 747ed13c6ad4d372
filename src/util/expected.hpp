// std::expected for every compiler the tree is built with. Include this, never
// <expected> itself (scripts/check-layers holds every file to it).
//
// libstdc++ 12 hides std::expected from a compiler that announces a concepts
// level below C++20's final one. Clang 16 to 18 implement what <expected>
// needs but announce the older level, so for them alone <expected> is read
// with the final level announced. The headers it includes are read first,
// with the compiler's own level, so nothing but <expected> sees the change.
#pragma once

#include <version>  // names the standard library

#if defined(__clang__) && defined(__GLIBCXX__) && __cpp_concepts < 202002L
#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>

#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L  // NOLINT(bugprone-reserved-identifier): see above
#include <expected>
#pragma pop_macro("__cpp_concepts")
#else
#include <expected>
#endif
