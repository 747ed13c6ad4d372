// Force-included into fuzz targets built by clang 16-18 with libstdc++ 12: those
// compilers handle what <expected> needs but report an older concepts level, so
// the library hides std::expected from them. Only <expected> sees the raised
// level; everything else is parsed first with the compiler's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
