// --all's page arithmetic and merge step, in tables; the fetch itself runs against
// the simulator in the end-to-end tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/shared/paging.hpp"
#include "json/codec.hpp"

namespace quoll::commands::shared::paging {
namespace {

// Checks in tables how a paged list is sized, fetched in parallel and joined back into one
// envelope. Small helpers build JSON pages and page outcomes, so the arithmetic and the merge run
// on literal data with no server. The merge is driven in two ways: MergePages gets page 1, a plan
// and the outcomes of the later pages at once, while a Merger starts from page 1 and takes the
// others one by one. With a Merger the order matters: Take the planned pages, then those
// NextPastTotal names until it names none, then Finish. Expected notices are compared word for
// word and in order.
json::Value Parse(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v) << text;
  // A bad literal is reported as a non-fatal failure and becomes a default Value, so the caller
  // still gets something to return. A fatal ASSERT would not compile here, as it needs a function
  // returning void.
  return v ? std::move(*v) : json::Value();
}

// A value counts when it is a whole number that fits int64_t, given as a JSON number or as plain
// decimal text with blanks around it. So 30.0 and " 30 " both give 30, but 1e30 is out of range,
// and the text "3e1" is refused because text may not carry an exponent. Booleans, null and arrays
// give no number.
TEST(PagingNumberTest, NumbersAndNumericText) {
  struct Case {
    std::string json;
    // An empty optional, written {} in the table, means the value must be rejected, which is
    // different from reading it as 0.
    std::optional<int64_t> want;
  } cases[] = {
      {"30", 30},
      {"30.0", 30},
      {"\"30\"", 30},
      {"\" 30 \"", 30},
      {"\"-4\"", -4},
      {"1000000000000", 1000000000000},
      {"30.5", {}},
      {"\"30.5\"", {}},
      {"\"3e1\"", {}},
      {"\"\"", {}},
      {"\"lots\"", {}},
      {"\"30 items\"", {}},
      {"true", {}},
      {"null", {}},
      {"[30]", {}},
      {"1e30", {}},
      {"\"99999999999999999999\"", {}},
  };
  for (const auto& tc : cases) {
    json::Value v = Parse(tc.json);
    EXPECT_EQ(PagingNumber(&v), tc.want) << tc.json;
  }
  // A null pointer stands for a field that is absent and must give no number, not a crash.
  EXPECT_EQ(PagingNumber(nullptr), std::nullopt);
}

// The page size is the smaller of the limit and the size the server says it served, with a served
// size of 0 ignored. The page count is the total divided by that size, rounded up: 120 items in
// pages of 50 make 3 pages. It is at least 1, even for a total of 0 or -3, and at most 10000.
TEST(PlanPagesTest, SizeAndPageCount) {
  struct Case {
    std::string name;
    int64_t limit;
    std::optional<int64_t> served, total;
    int64_t size, pages;
    // Set when the total needs more pages than the cap allows: 10001 pages of one row set it,
    // exactly 10000 do not. Without a total the plan also has 10000 pages, but nothing is known to
    // be cut off, so it stays false.
    bool capped;
  } cases[] = {
      {"exact pages", 50, 50, 100, 50, 2, false},
      {"a partial last page", 50, 50, 120, 50, 3, false},
      {"server pageSize below the limit", 500, 100, 1000, 100, 10, false},
      {"server pageSize above the limit", 50, 100, 120, 50, 3, false},
      {"server pageSize 0 ignored", 50, 0, 120, 50, 3, false},
      {"no served size", 10, {}, 25, 10, 3, false},
      {"empty list", 50, 50, 0, 50, 1, false},
      {"negative total", 50, 50, -3, 50, 1, false},
      {"page cap", 10, {}, 1000000000000, 10, 10000, true},
      {"one page past the cap", 1, {}, 10001, 1, 10000, true},
      {"at the cap", 1, {}, 10000, 1, 10000, false},
      {"no total: until a short page", 50, 50, {}, 50, 10000, false},
      {"no size to count by", 0, {}, 100, 0, 1, false},
  };
  for (const auto& tc : cases) {
    PagePlan p = PlanPages(tc.limit, tc.served, tc.total);
    EXPECT_EQ(p.size, tc.size) << tc.name;
    EXPECT_EQ(p.pages, tc.pages) << tc.name;
    EXPECT_EQ(p.capped, tc.capped) << tc.name;
    // The size asked for is kept beside the effective one. With a limit of 500 and a server that
    // serves 100, size becomes 100 while asked stays 500.
    EXPECT_EQ(p.asked, tc.limit) << tc.name;
  }
}

// At least one worker runs as long as a page is left, so a concurrency of 0 or -3 still gives 1.
// No more workers start than there are pages: 4 workers for 2 pages become 2, and for no pages 0.
// A request for 1000 stops at kMaxWorkers.
TEST(WorkerCountTest, BoundedByConcurrencyPagesAndCap) {
  struct Case {
    int64_t concurrency, pagesLeft, want;
  } cases[] = {
      {4, 100, 4}, {4, 2, 2}, {4, 0, 0}, {1000, 1000, kMaxWorkers}, {0, 5, 1}, {-3, 5, 1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(WorkerCount(tc.concurrency, tc.pagesLeft), tc.want)
        << tc.concurrency << " workers, " << tc.pagesLeft << " pages";
  }
}

// A page's envelope: a success whose data is `data`, or a failure.
output::Envelope Page(std::string_view data, bool success = true) {
  output::Envelope env;
  env.Success = success;
  env.Data = Parse(data);
  // A failed page keeps its data beside the error, so a test can tell by that data which of
  // several failed pages the merge handed back.
  if (!success) {
    env.Error.emplace();
    env.Error->Code = "1000404";
  }
  return env;
}

// data for a page of the given ids.
std::string Rows(std::vector<std::string> ids, std::string_view total = "6") {
  std::string list;
  // The comma goes before each row but the first, which is recognised by the list still being
  // empty; no ids at all give an empty array.
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + ("{\"id\":\"" + id + "\"}");
  return "{\"list\":[" + list + "],\"total\":" + std::string(total) + ",\"pageNum\":1}";
}

// An outcome for a page the server answered, whether the envelope inside is a success or a
// failure.
PageOutcome Got(output::Envelope env) {
  PageOutcome o;
  o.fetched = true;
  o.env = std::move(env);
  return o;
}

// The page was asked for but no envelope came back, only the reason. It is still marked fetched,
// so it counts as a request: in the case of the empty page 3, the refused page 5 is one of the 5
// requests.
PageOutcome NoAnswer(std::string why) {
  PageOutcome o;
  o.fetched = true;
  o.networkError = std::move(why);
  return o;
}

// Reads the ids in list order, duplicates included. It dereferences data, list and id without
// checks, so it must be called just for a merged result that holds a list.
std::vector<std::string> Ids(const output::Envelope& env) {
  std::vector<std::string> out;
  for (const auto& row : env.Data->find("list")->as_array()) {
    out.push_back(row.find("id")->as_string());
  }
  return out;
}

TEST(MergePagesTest, TheListAsASequentialRunWouldGiveIt) {
  struct Case {
    std::string name;
    std::string first;
    PagePlan plan;
    // Outcomes of the pages after page 1, in page order: index 0 is page 2. They are appended
    // after the case is pushed, which is why the braces in the table leave this empty.
    std::vector<PageOutcome> rest;
    Merged::Kind kind;
    std::vector<std::string> ids;  // List: the rows; FailedPage: empty
    std::vector<std::string> notices;
    // Page 1 plus each outcome in rest, including pages whose rows are dropped. Where no list is
    // expected it is 0 and is not compared.
    int64_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({"all pages, totals agree",
                   Rows({"a", "b"}, "5"),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c", "d", "e"},
                   {},
                   3});
  cases.back().rest.push_back(Got(Page(Rows({"c", "d"}, "5"))));
  cases.back().rest.push_back(Got(Page(Rows({"e"}, "5"))));

  cases.push_back({"the last planned page short of the total says so",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c", "d", "e"},
                   {"page 3 came back short; the list holds the 5 items the server sent, of the "
                    "6 it reports"},
                   3});
  cases.back().rest.push_back(Got(Page(Rows({"c", "d"}))));
  cases.back().rest.push_back(Got(Page(Rows({"e"}))));

  // Totals sent as text must count like numbers: "3" is met by the rows a, b and c, so the short
  // last page needs no notice.
  cases.push_back({"total as text on every page",
                   Rows({"a", "b"}, "\"3\""),
                   {2, 2, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c"},
                   {},
                   2});
  cases.back().rest.push_back(Got(Page(Rows({"c"}, "\"3\""))));

  // Pages are fetched side by side, so page 3 may be in before page 2 turns out short. A
  // sequential run would have stopped at page 2, so e and f are left out of the list and counted
  // in the notice. The request for page 3 was made, so it still counts.
  cases.push_back({"a short page ends the run; a page in flight past it is dropped, and said",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c"},
                   {"page 2 came back short; the list holds the 3 items the server sent, of the "
                    "6 it reports; 1 later pages, fetched beside it, held 2 more items that the "
                    "list does not hold"},
                   3});
  cases.back().rest.push_back(Got(Page(Rows({"c"}))));
  cases.back().rest.push_back(Got(Page(Rows({"e", "f"}))));

  // The empty page 3 settles where the list ends. The failed page 4 and the unanswered page 5
  // would not have been asked for in sequence, so they must not turn a complete run into a
  // failure.
  cases.push_back({"an empty page ends the run; failures past it do not count",
                   Rows({"a", "b"}, "10000"),
                   {2, 5000, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c", "d"},
                   {"page 3 came back short; the list holds the 4 items the server sent, of the "
                    "10000 it reports"},
                   5});
  cases.back().rest.push_back(Got(Page(Rows({"c", "d"}, "10000"))));
  cases.back().rest.push_back(Got(Page(Rows({}, "10000"))));
  cases.back().rest.push_back(Got(Page(Rows({}), false)));
  cases.back().rest.push_back(NoAnswer("refused"));

  // A successful answer with no list member is treated like an empty page, so the rows gathered so
  // far are returned.
  cases.push_back({"a page without a list ends the run",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b"},
                   {"page 2 came back short; the list holds the 2 items the server sent, of the "
                    "6 it reports"},
                   2});
  cases.back().rest.push_back(Got(Page(R"({"total":6})")));

  cases.push_back({"a short page 1 is the whole list",
                   Rows({"a"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a"},
                   {"page 1 came back short; the list holds the 1 items the server sent, of the "
                    "6 it reports"},
                   1});

  // Pages are judged in page order. Page 3 failed first, so its envelope is the result and the
  // missing answer of page 4 is not looked at.
  cases.push_back({"the first failed page wins, with later ones failed too",
                   Rows({"a", "b"}),
                   {2, 4, false, 2},
                   {},
                   Merged::Kind::FailedPage,
                   {},
                   {},
                   0});
  cases.back().rest.push_back(Got(Page(Rows({"c", "d"}))));
  cases.back().rest.push_back(Got(Page(R"({"page":3})", false)));
  cases.back().rest.push_back(NoAnswer("page 4"));

  // Page 2 gave no answer, so the run ends with its network error even though page 3 arrived; a
  // list with a hole in the middle is not returned.
  cases.push_back({"a page without an answer",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::NoAnswer,
                   {},
                   {},
                   0});
  cases.back().rest.push_back(NoAnswer("GET \"http://x/api/l\": refused"));
  cases.back().rest.push_back(Got(Page(Rows({"e"}))));

  // Row b comes on pages 1 and 2 and stays in twice: 5 rows, 4 distinct. The later pages report 7
  // where page 1 said 6. That change is noted once, and the last notice still measures against the
  // 6 of page 1.
  cases.push_back({"duplicates across pages are kept, in page order",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "b", "c", "d"},
                   {"page 2 repeats 1 items of earlier pages; the list keeps them as the server "
                    "sent them",
                    "the total changed while the pages were fetched; the list may miss or "
                    "repeat items",
                    "page 3 came back short; the list holds the 5 items the server sent: 4 "
                    "distinct of the 6 it reports"},
                   3});
  cases.back().rest.push_back(Got(Page(Rows({"b", "c"}, "7"))));
  cases.back().rest.push_back(Got(Page(Rows({"d"}, "7"))));

  // A capped plan explains the cut by itself. Both pages are full at size 1, so no notice about a
  // short page joins it.
  cases.push_back({"page cap reached",
                   Rows({"a"}, "1000000"),
                   {1, 2, true, 1},
                   {},
                   Merged::Kind::List,
                   {"a", "b"},
                   {"the server reports 1000000 items; fetching only the first 2 pages"},
                   2});
  cases.back().rest.push_back(Got(Page(Rows({"b"}, "1000000"))));

  // With no total there is nothing to compare the rows with, so the short page 2 ends the list
  // silently. Page 3 was fetched as well; its row d is dropped but its request counts.
  cases.push_back({"no total: the short page is the end, no notice",
                   R"({"list":[{"id":"a"},{"id":"b"}]})",
                   {2, 10000, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c"},
                   {},
                   3});
  cases.back().rest.push_back(Got(Page(R"({"list":[{"id":"c"}]})")));
  cases.back().rest.push_back(Got(Page(R"({"list":[{"id":"d"}]})")));

  // An unreadable total is not the same as an absent one: the run goes on to the short page in
  // both cases, but here the user is told why the total was not used.
  cases.push_back({"a total that is no number: until the short page, said",
                   Rows({"a", "b"}, "\"lots\""),
                   {2, 10000, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c"},
                   {"the server's total is not a number; pages were fetched until one came back "
                    "short"},
                   2});
  cases.back().rest.push_back(Got(Page(Rows({"c"}, "\"lots\""))));

  // Neither page is short, so the end of the list was not seen. The notice says the list may stop
  // early, which the missing total alone would not show.
  cases.push_back({"no total and no short page within the cap",
                   R"({"list":[{"id":"a"}]})",
                   {1, 2, false, 1},
                   {},
                   Merged::Kind::List,
                   {"a", "b"},
                   {"no page came back short within the first 2 pages; the list holds the first "
                    "2 items"},
                   2});
  cases.back().rest.push_back(Got(Page(R"({"list":[{"id":"b"}]})")));

  // Three rows for a size of 2 show that the page size had no effect, so page numbers can't be
  // relied on to move through the list. Page 1 is kept whole and page 2 dropped. Its 3 rows are
  // counted as they came, though they repeat those of page 1.
  cases.push_back({"a page holding more than asked for ends the run with what it holds",
                   Rows({"a", "b", "c"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "c"},
                   {"page 1 held 3 items, more than the 2 asked for: the server ignores the page "
                    "size, so no further page was asked for; 1 later pages, fetched beside it, "
                    "held 3 more items that the list does not hold",
                    "the server reports 6 items; the list holds 3 distinct ones"},
                   2});
  cases.back().rest.push_back(Got(Page(Rows({"a", "b", "c"}))));

  // The over-full page 2 is taken whole, its repeats of a and b included, and then the run ends.
  // That gives 5 rows but 3 distinct ones, and the total of 6 is compared with the distinct count.
  cases.push_back({"an over-full later page is the last one taken",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b", "a", "b", "c"},
                   {"page 2 held 3 items, more than the 2 asked for: the server ignores the page "
                    "size, so no further page was asked for; 1 later pages, fetched beside it, "
                    "held 1 more items that the list does not hold",
                    "page 2 repeats 2 items of earlier pages; the list keeps them as the server "
                    "sent them",
                    "the server reports 6 items; the list holds 3 distinct ones"},
                   3});
  cases.back().rest.push_back(Got(Page(Rows({"a", "b", "c"}))));
  cases.back().rest.push_back(Got(Page(Rows({"e"}))));

  // A page with no new row suggests that the server is sending the same page again. Taking it
  // would only add duplicates, so the list ends before it, unlike a page that mixes old and new
  // rows, which is kept.
  cases.push_back({"a page of nothing but earlier rows ends the run and is not taken",
                   Rows({"a", "b"}),
                   {2, 3, false, 2},
                   {},
                   Merged::Kind::List,
                   {"a", "b"},
                   {"page 2 only repeats items of earlier pages; the list ends before it; 1 later "
                    "pages, fetched beside it, held 1 more items that the list does not hold",
                    "the server reports 6 items; the list holds 2 distinct ones"},
                   3});
  cases.back().rest.push_back(Got(Page(Rows({"a", "b"}))));
  cases.back().rest.push_back(Got(Page(Rows({"e"}))));

  // The interrupted page 3 ends the run with the rows of pages 1 and 2. Page 4 did arrive, but
  // adding it would leave a gap, so e and f stay out. No notice is expected; the kind alone tells
  // the caller that the list is partial.
  cases.push_back({"a page a stop signal ended: the pages before it, whatever came after",
                   Rows({"a", "b"}),
                   {2, 4, false, 2},
                   {},
                   Merged::Kind::Interrupted,
                   {"a", "b", "c", "d"},
                   {},
                   4});
  cases.back().rest.push_back(Got(Page(Rows({"c", "d"}))));
  cases.back().rest.push_back(NoAnswer("cancelled"));
  // The cancelled mark is what separates a stop signal from a network failure; without it this
  // outcome would end the run as NoAnswer.
  cases.back().rest.back().cancelled = true;
  cases.back().rest.push_back(Got(Page(Rows({"e", "f"}))));

  for (auto& tc : cases) {
    Merged m = MergePages(Page(tc.first), tc.plan, tc.rest);
    // Fatal on purpose: the switch below reads fields that are filled for the expected kind, and a
    // wrong kind could make it dereference data that is not there.
    ASSERT_EQ(m.kind, tc.kind) << tc.name;
    EXPECT_EQ(m.notices, tc.notices) << tc.name;
    switch (tc.kind) {
      case Merged::Kind::List:
      case Merged::Kind::Interrupted: {
        EXPECT_EQ(Ids(m.env), tc.ids) << tc.name;
        // The merged envelope presents itself as one page holding everything, so total and
        // pageSize are both the number of rows in the list, not what the server reported. The case
        // with duplicates reports 5 although page 1 said 6.
        const auto n = static_cast<int64_t>(tc.ids.size());
        EXPECT_EQ(m.env.Data->find("total")->as_int(), n) << tc.name;
        EXPECT_EQ(m.env.Data->find("pageSize")->as_int(), n) << tc.name;
        EXPECT_EQ(m.env.Data->find("pageNum")->as_int(), 1) << tc.name;
        EXPECT_EQ(m.env.Meta.RequestCount, tc.requests) << tc.name;
        break;
      }
      case Merged::Kind::FailedPage:
        EXPECT_FALSE(m.env.Success) << tc.name;
        // The data shows that this is the envelope of page 3 itself, passed on unchanged, rather
        // than an error made up by the merge.
        EXPECT_EQ(json::Encode(*m.env.Data), R"({"page":3})") << tc.name;
        break;
      case Merged::Kind::NoAnswer:
        EXPECT_EQ(m.networkError, "GET \"http://x/api/l\": refused") << tc.name;
        break;
    }
  }
}

// Past a total the pages proved wrong: one page at a time until a short, empty,
// over-full or repeating page, and the total said to be wrong.
TEST(MergerTest, FullPagesPastAWrongTotalAreFollowed) {
  // The shared start of the notice, cut just before the row count so that each case can add its
  // own.
  const std::string wrong =
      "the server reports 3 items, but its pages held more: the total is wrong; pages past it "
      "were asked for one at a time, and the list holds the ";
  struct Case {
    std::string name;
    std::string total;
    std::vector<std::vector<std::string>> pages;  // page 2 on
    std::vector<int64_t> asked;                   // NextPastTotal before each page is taken
    std::vector<std::string> ids;
    std::vector<std::string> notices;
  } cases[] = {
      {"until an empty page",
       "3",
       {{"c", "d"}, {"e", "f"}, {}},
       {2, 3, 4},
       {"a", "b", "c", "d", "e", "f"},
       {wrong + "6 items the server sent"}},
      {"until a short page",
       "3",
       {{"c", "d"}, {"e"}},
       {2, 3},
       {"a", "b", "c", "d", "e"},
       {wrong + "5 items the server sent"}},
      {"a total of 0 on a full page 1",
       "0",
       {{"c"}},
       {2},
       {"a", "b", "c"},
       {"the server reports 0 items, but its pages held more: the total is wrong; pages past it "
        "were asked for one at a time, and the list holds the 3 items the server sent"}},
      {"a server that ignores the page number",
       "-5",
       {{"a", "b"}},
       {2},
       {"a", "b"},
       {"page 2 only repeats items of earlier pages; the list ends before it",
        "the server reports -5 items, but its pages held more: the total is wrong; pages past it "
        "were asked for one at a time, and the list holds the 2 items the server sent"}},
  };
  for (auto& tc : cases) {
    // A total of 3 in pages of 2 plans pages 1 and 2; lower totals plan page 1 only.
    const int64_t planned = tc.total == "3" ? 2 : 1;
    // Page 1 goes in through the constructor and counts as taken, so Taken() starts at 1 and the
    // next planned page is Taken() + 1.
    Merger m(Page(Rows({"a", "b"}, tc.total)), {2, planned, false, 2});
    std::vector<int64_t> asked;
    for (const auto& ids : tc.pages) {
      // NextPastTotal is consulted only once the planned pages are in. For a total of 3, page 2 is
      // still planned; its rows bring the count to 4, and pages 3 and 4 then come from
      // NextPastTotal.
      if (m.Taken() >= planned) {
        auto next = m.NextPastTotal();
        ASSERT_TRUE(next) << tc.name;
        asked.push_back(*next);
      } else {
        asked.push_back(m.Taken() + 1);
      }
      PageOutcome o = Got(Page(Rows(ids, tc.total)));
      m.Take(o);
    }
    // After a page that ends the run there must be no next page, or a caller that loops on
    // NextPastTotal would not stop.
    EXPECT_FALSE(m.NextPastTotal()) << tc.name;
    EXPECT_TRUE(m.Ended()) << tc.name;
    EXPECT_EQ(asked, tc.asked) << tc.name;
    Merged got = m.Finish();
    EXPECT_EQ(Ids(got.env), tc.ids) << tc.name;
    EXPECT_EQ(got.notices, tc.notices) << tc.name;
  }
  // A total the pages agree with, ending on a full page: one page more is asked for, and
  // an empty one ends the list with nothing to say.
  Merger agreed(Page(Rows({"a", "b"}, "4")), {2, 2, false, 2});
  PageOutcome o = Got(Page(Rows({"c", "d"}, "4")));
  agreed.Take(o);
  EXPECT_FALSE(agreed.Ended());
  EXPECT_EQ(agreed.NextPastTotal(), 3);
  PageOutcome none = Got(Page(Rows({}, "4")));
  agreed.Take(none);
  EXPECT_TRUE(agreed.Ended());
  EXPECT_FALSE(agreed.NextPastTotal());
  Merged whole = agreed.Finish();
  EXPECT_EQ(whole.notices, std::vector<std::string>{});
  // The extra page is a real request and is counted, although it added no rows: pages 1, 2 and 3.
  EXPECT_EQ(whole.env.Meta.RequestCount, 3);
  // That page failing (a server that refuses a page past its end) ends the whole list, said.
  for (bool answered : {true, false}) {
    Merger probed(Page(Rows({"a", "b"}, "4")), {2, 2, false, 2});
    PageOutcome full = Got(Page(Rows({"c", "d"}, "4")));
    probed.Take(full);
    PageOutcome refused = answered ? Got(Page(R"({"page":3})", false)) : NoAnswer("reset");
    probed.Take(refused);
    EXPECT_FALSE(probed.NextPastTotal());
    Merged got = probed.Finish();
    ASSERT_EQ(got.kind, Merged::Kind::List);
    EXPECT_EQ(Ids(got.env), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(got.notices, std::vector<std::string>{"page 3, asked for past the 4 items the server "
                                                    "reports, failed; the list holds the 4 items "
                                                    "the server sent"});
  }
  // Past a total the rows did not match, a failed page is the run's failure, as before it.
  Merger below(Page(Rows({"a", "b"}, "1")), {2, 1, false, 2});
  PageOutcome failed = Got(Page(R"({"page":3})", false));
  below.Take(failed);
  EXPECT_EQ(below.Finish().kind, Merged::Kind::FailedPage);
}

// A run against a server that answers page n with pages[n - 1] (empty past the last),
// asking for pages as the command does: the planned ones, then those NextPastTotal
// names. The distinct rows, not the rows, tell whether the total is reached.
TEST(MergerTest, PastThePlannedPagesTheDistinctRowsCountTowardTheTotal) {
  struct Case {
    std::string name;
    std::string total;
    int64_t planned;
    int64_t pastTotal;  // pages followed past the planned ones at most
    std::vector<std::vector<std::string>> pages;
    std::vector<int64_t> asked;  // every page asked for after page 1
    std::vector<std::string> ids;
    std::vector<std::string> notices;
  };
  // The same shared start as in the test above, for the case whose total is 0.
  const std::string wrong0 =
      "the server reports 0 items, but its pages held more: the total is wrong; pages past it "
      "were asked for one at a time, and the list holds the ";
  // In the first case pages 1 to 3 hold 6 rows, as many as the total, but b came twice, so just 5
  // are distinct and page 4 is asked for; it brings f. Counting plain rows would have stopped at
  // page 3 and lost f. In the last two cases pastTotal cuts the run: a bound of 3 after 1 planned
  // page stops at page 4, so i and j are not fetched.
  const std::vector<Case> cases = {
      {"overlapping pages: the row the overlap pushed out is asked for",
       "6",
       3,
       kMaxPagesPastTotal,
       {{"a", "b"}, {"b", "c"}, {"d", "e"}, {"f"}},
       {2, 3, 4},
       {"a", "b", "b", "c", "d", "e", "f"},
       {"page 2 repeats 1 items of earlier pages; the list keeps them as the server sent them"}},
      {"overlapping pages, then a full page that reaches the total: one more, empty",
       "6",
       3,
       kMaxPagesPastTotal,
       {{"a", "b"}, {"b", "c"}, {"d", "e"}, {"f", "a"}},
       {2, 3, 4, 5},
       {"a", "b", "b", "c", "d", "e", "f", "a"},
       {"page 2 repeats 1 items of earlier pages; the list keeps them as the server sent them",
        "page 4 repeats 1 items of earlier pages; the list keeps them as the server sent them"}},
      {"a total that ends on a page boundary with more full pages behind it: followed on",
       "4",
       2,
       kMaxPagesPastTotal,
       {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g"}},
       {2, 3, 4},
       {"a", "b", "c", "d", "e", "f", "g"},
       {"the server reports 4 items, but its pages held more: the total is wrong; pages past it "
        "were asked for one at a time, and the list holds the 7 items the server sent"}},
      {"overlapping pages, then an empty page: fewer distinct rows than the total, said",
       "6",
       3,
       kMaxPagesPastTotal,
       {{"a", "b"}, {"b", "c"}, {"d", "e"}},
       {2, 3, 4},
       {"a", "b", "b", "c", "d", "e"},
       {"page 2 repeats 1 items of earlier pages; the list keeps them as the server sent them",
        "page 4 came back short; the list holds the 6 items the server sent: 5 distinct of the "
        "6 it reports"}},
      {"overlapping pages, then one of earlier rows only",
       "6",
       3,
       kMaxPagesPastTotal,
       {{"a", "b"}, {"b", "c"}, {"d", "e"}, {"a", "b"}},
       {2, 3, 4},
       {"a", "b", "b", "c", "d", "e"},
       {"page 2 repeats 1 items of earlier pages; the list keeps them as the server sent them",
        "page 4 only repeats items of earlier pages; the list ends before it",
        "the server reports 6 items; the list holds 5 distinct ones"}},
      {"full pages of new rows below the total: the empty last planned page says so",
       "7",
       4,
       kMaxPagesPastTotal,
       {{"a", "b"}, {"c", "d"}, {"e", "f"}},
       {2, 3, 4},
       {"a", "b", "c", "d", "e", "f"},
       {"page 4 came back short; the list holds the 6 items the server sent, of the 7 it "
        "reports"}},
      {"a total proven wrong is followed no further than the bound, and the cut is said",
       "0",
       1,
       3,
       {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}, {"i", "j"}},
       {2, 3, 4},
       {"a", "b", "c", "d", "e", "f", "g", "h"},
       {wrong0 + "8 items the server sent",
        "no page came back short within the first 4 pages; the list holds the first 8 items"}},
      {"rows still missing at the bound: the cut and the shortfall are said",
       "6",
       2,
       1,
       {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"e", "f"}},
       {2, 3},
       {"a", "b", "b", "c", "c", "d"},
       {"page 2 repeats 1 items of earlier pages; the list keeps them as the server sent them",
        "page 3 repeats 1 items of earlier pages; the list keeps them as the server sent them",
        "no page came back short within the first 3 pages; the list holds the first 6 items",
        "the server reports 6 items; the list holds 4 distinct ones"}},
  };
  for (const Case& tc : cases) {
    auto page = [&](int64_t n) {
      // Page numbers start at 1 and vector indexes at 0. A number past the end gives an empty page
      // that still carries the total, like a server asked beyond its last page.
      const auto i = static_cast<size_t>(n - 1);
      return Page(Rows(i < tc.pages.size() ? tc.pages[i] : std::vector<std::string>{}, tc.total));
    };
    PagePlan plan{2, tc.planned, false, 2};
    // Set after construction because the braces above stop at the earlier members; the case
    // decides how many pages may follow the planned ones.
    plan.pastTotal = tc.pastTotal;
    Merger m(page(1), plan);
    std::vector<int64_t> asked;
    while (!m.Ended()) {
      // Planned pages come first, in order, and NextPastTotal takes over when they are used up.
      // While the run has not ended one of the two must name a page, which the next line checks
      // before the value is read.
      std::optional<int64_t> n = m.Taken() < tc.planned ? m.Taken() + 1 : m.NextPastTotal();
      ASSERT_TRUE(n) << tc.name;
      // Stops the test if the merger keeps asking for pages, so that a broken end condition fails
      // here instead of looping forever.
      ASSERT_LE(asked.size(), 20U) << tc.name;
      asked.push_back(*n);
      PageOutcome o = Got(page(*n));
      m.Take(o);
    }
    EXPECT_FALSE(m.NextPastTotal()) << tc.name;
    EXPECT_EQ(asked, tc.asked) << tc.name;
    Merged got = m.Finish();
    EXPECT_EQ(Ids(got.env), tc.ids) << tc.name;
    EXPECT_EQ(got.notices, tc.notices) << tc.name;
    // The pages asked for in the loop plus page 1, which went in through the constructor: pages 2,
    // 3 and 4 make 4 requests.
    EXPECT_EQ(got.env.Meta.RequestCount, static_cast<int64_t>(asked.size()) + 1) << tc.name;
  }
}

}  // namespace
}  // namespace quoll::commands::shared::paging
