// The reader accepts what YAML accepts and nothing else: hand-written styles
// decode to the same settings, invalid streams fail with a located reason.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace quoll::config {
namespace {

// Drives ParseYAML from text alone and looks only at the result it returns, either the decoded
// current name and profile map or an error text. One table of broken streams must be refused under
// a fixed message prefix, and one table of differently written but equal texts must decode to the
// same two profiles. A last test builds its input in code, to check that huge alias expansion and
// very deep nesting end in an error. The tests share no state, so each can run by itself.
TEST(ReadYAML, InvalidStreamsAreRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      // The quote swallowed the rest of the file with the old reader.
      {"unclosed double quote",
       "current: prod\nprofiles:\n  prod:\n    api_key: \"k1\n  dev:\n    base_url: u\n"},
      {"unclosed single quote", "current: 'prod\n"},
      {"unclosed flow mapping", "profiles: {prod: {retry: 3}\n"},
      {"unclosed flow sequence", "current: [a\n"},
      // The old reader invented a profile "x" out of this.
      {"under-indented block scalar", "profiles:\n  prod:\n    api_key: |\n      line\n   x: 1\n"},
      {"tab indentation", "profiles:\n\tprod:\n\t\tretry: 3\n"},
      {"duplicate key", "current: a\ncurrent: b\n"},
      {"duplicate profile", "profiles:\n  prod: {}\n  prod: {}\n"},
      {"text after a mapping", "profiles:\n  prod: {}\n  stray text\n"},
      {"mapping on one line", "a: b: c\n"},
      {"bad continuation indent", "current: prod\n  profiles: {}\n"},
      {"unknown alias", "current: *nowhere\n"},
      {"invalid UTF-8", "current: \"\xff\"\n"},
      {"error in a later document", "current: prod\n---\n[unclosed\n"},
      {"directive without a document", "%YAML 1.2\n"},
  };
  for (const auto& c : cases) {
    auto r = ParseYAML(c.text);
    // ASSERT rather than EXPECT, since the next line reads error(), which needs a failed result.
    // It leaves the whole test, so the cases after the first accepted one are not tried.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("read config failed: yaml: ")) << r.error().text();
  }
  // The parser's position is passed on.
  auto r = ParseYAML("current: prod\nprofiles:\n  prod:\n    api_key: \"k1\n  dev: {}\n");
  ASSERT_FALSE(r.has_value());
  // Only the words are looked for, not the numbers, so the parser may blame another spot for the
  // unclosed quote without breaking this.
  EXPECT_NE(r.error().text().find("line "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(", column "), std::string::npos) << r.error().text();
}

// Several texts carry more than the two profiles: top-level keys such as "x" that exist just to
// hold an anchor, and a third profile "base". The reader has to tolerate these, and the checks
// look entries up by name and do not compare the map's size.
TEST(ReadYAML, HandWrittenStylesReadAlike) {
  // Every text below means current dev, dev = {u, k, 10s, 5, 2}, prod = defaults.
  const Profile dev{"u", "k", "10s", 5, 2};
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"block",
       "current: dev\nprofiles:\n  dev:\n    base_url: u\n    api_key: k\n"
       "    timeout: 10s\n    retry: 5\n    concurrency: 2\n  prod: {}\n"},
      {"comments",
       "# settings\ncurrent: dev # the one in use\nprofiles: # all\n  dev:\n"
       "    base_url: u  # url\n    api_key: k\n    timeout: 10s\n    retry: 5\n"
       "    concurrency: 2\n  prod: {}\n# end\n"},
      {"flow",
       "{current: dev, profiles: {dev: {base_url: u, api_key: k, timeout: 10s, "
       "retry: 5, concurrency: 2}, prod: {}}}\n"},
      {"quoted keys and values",
       "\"current\": 'dev'\n'profiles':\n  \"dev\":\n    \"base_url\": \"u\"\n"
       "    'api_key': 'k'\n    timeout: \"10s\"\n    retry: \"5\"\n"
       "    concurrency: '2'\n  'prod': {}\n"},
      {"capitalised keys",
       "Current: dev\nPROFILES:\n  dev:\n    Base_URL: u\n    API_KEY: k\n"
       "    Timeout: 10s\n    Retry: 5\n    Concurrency: 2\n  prod: {}\n"},
      {"anchors and aliases",
       "base: &u u\ncurrent: dev\nprofiles:\n  dev:\n    base_url: *u\n"
       "    api_key: k\n    timeout: 10s\n    retry: &n 5\n"
       "    concurrency: 2\n  prod: {}\n"},
      {"merge key",
       "current: dev\nprofiles:\n  base: &base {base_url: u, retry: 5, timeout: 1s}\n"
       "  dev: {<<: *base, api_key: k, timeout: 10s, concurrency: 2}\n  prod: {}\n"},
      {"merge list, earlier wins",
       "x: &a {base_url: u, retry: 5}\ny: &b {base_url: other, retry: 9, concurrency: 2}\n"
       "current: dev\nprofiles:\n  dev:\n    <<: [*a, *b]\n    api_key: k\n    timeout: 10s\n"
       "  prod: {}\n"},
      {"CRLF",
       "current: dev\r\nprofiles:\r\n  dev:\r\n    base_url: u\r\n    api_key: k\r\n"
       "    timeout: 10s\r\n    retry: 5\r\n    concurrency: 2\r\n  prod: {}\r\n"},
      {"BOM",
       "\xef\xbb\xbf"
       "current: dev\nprofiles:\n  dev: {base_url: u, api_key: k, "
       "timeout: 10s, retry: 5, concurrency: 2}\n  prod: {}\n"},
      {"document markers and directive",
       "%YAML 1.2\n---\ncurrent: dev\nprofiles:\n  dev: {base_url: u, api_key: k, "
       "timeout: 10s, retry: 5, concurrency: 2}\n  prod: {}\n...\n"},
      {"YAML 1.1 forms and number styles",
       "current: dev\nprofiles:\n  dev: {base_url: u, api_key: k, timeout: 10s, retry: 0x5, "
       "concurrency: 2.0}\n  prod: ~\n"},
  };
  for (const auto& c : cases) {
    auto r = ParseYAML(c.text);
    // The streamed error text is evaluated only when the assertion fails, so error() is not
    // touched on a good result.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    // In the CRLF case a carriage return left on the value would give "dev\r" and fail here.
    EXPECT_EQ(r->Current, "dev") << c.name;
    ASSERT_TRUE(r->Profiles.contains("dev")) << c.name;
    // Compares the whole profile, so it also settles precedence and number forms. With the merge
    // key, dev's own 10s must beat the 1s from base; in the merge list, retry is 5 from the first
    // alias, not 9, while concurrency 2 comes from the second. "5" and 0x5 both have to arrive as
    // 5, and 2.0 as 2.
    EXPECT_EQ(r->Profiles.at("dev"), dev) << c.name;
    ASSERT_TRUE(r->Profiles.contains("prod")) << c.name;
    // An empty mapping and a null (~) must both give a default-constructed profile.
    EXPECT_EQ(r->Profiles.at("prod"), Profile{}) << c.name;
  }
  // Booleans where text is expected keep their written form.
  auto r = ParseYAML("profiles:\n  p: {base_url: yes, api_key: Off}\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Profiles.at("p").BaseURL, "yes");
  // The capital letter matters: a value turned into a boolean and written back would lose it.
  EXPECT_EQ(r->Profiles.at("p").APIKey, "Off");
}

TEST(ReadYAML, AliasBombAndDepthAreBounded) {
  // Each level merges the previous one ten times: a few hundred bytes that name
  // ten billion entries. The walk gives up after a budget tied to the text size.
  std::string text = "a0: &a0 {base_url: x}\n";
  // Builds a flow sequence naming one alias ten times: "*a0" gives [*a0, *a0, ...].
  auto tenOf = [](const std::string& alias) {
    std::string list = "[";
    for (int j = 0; j < 10; ++j) list += (j ? ", " : "") + alias;
    return list + "]";
  };
  for (int i = 1; i < 10; ++i) {
    // For i = 1 this adds a1: &a1 {<<: [*a0, ...]}. Each anchor is defined before the line that
    // uses it, so the text is well-formed and only its expansion is too large: a1 stands for 10
    // entries, a2 for 100, a9 for a billion.
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) +
            " {<<: " + tenOf("*a" + std::to_string(i - 1)) + "}\n";
  }
  text += "profiles:\n  p: {<<: " + tenOf("*a9") + "}\n";
  auto r = ParseYAML(text);
  ASSERT_FALSE(r.has_value());
  // Matched in full, so a refusal for some other reason, such as a syntax error, does not pass.
  EXPECT_EQ(r.error().text(), "parse config failed: too many mapping entries (alias expansion?)");

  // The brackets are balanced, so an unclosed sequence cannot be what gets this refused; only the
  // 5000 levels are unusual.
  std::string deep(5000, '[');
  auto d = ParseYAML("current: " + deep + std::string(5000, ']') + "\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().text().starts_with("read config failed: yaml: ")) << d.error().text();
}

}  // namespace
}  // namespace quoll::config
