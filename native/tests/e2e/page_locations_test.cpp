// The real page's location list: rows from the stand-in's locations with their
// flags, the search, and the selection and recent locations kept in local storage
// across runs.
#include "page_fixture.h"

#include <algorithm>
#include <cctype>

namespace qv::test {
namespace {

// Lowercases byte by byte through unsigned char, since std::tolower on a negative char is
// undefined; the search expectations use it so that "BU" matches the same rows as "bu".
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string kind_label(const std::string& kind) { return kind == "dc" ? "datacenter" : "residential"; }

// Labels of the rows the page shows after typing `query` into the search field.
const std::string rows_after_search = R"JS(
  const field = q("in-search");
  field.value = QUERY;
  field.dispatchEvent(new Event("input"));
  return Array.from(document.querySelectorAll("#loc-list .loc .meta b")).map((b) => b.textContent);
)JS";

// Puts the query in place of the first "QUERY" (five characters) as a JSON string literal, so
// quotes and backslashes reach the script as a valid JS string: the query BU becomes field.value =
// "BU";.
std::string search_script(const std::string& query) {
  std::string body = rows_after_search;
  body.replace(body.find("QUERY"), 5, json::write(Json(query)));
  return body;
}

// Waits until every flag image is complete before reading the rows, so "loaded" reports how a load
// ended and not a load still running.
TEST_F(PageTest, ListShowsEveryLocationWithItsFlagInServiceOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json rows = page(R"JS(
    const imgs = () => Array.from(document.querySelectorAll("#loc-list .loc .flag"));
    await until(() => imgs().length > 0 && imgs().every((i) => i.complete));
    return Array.from(document.querySelectorAll("#loc-list .loc")).map((r) => ({
      label: r.querySelector(".meta b").textContent,
      line: r.querySelector(".meta span").textContent,
      tip: r.title,
      flag: r.querySelector(".flagwrap img.flag") ? r.querySelector(".flagwrap img.flag").getAttribute("src") : null,
      loaded: r.querySelector(".flagwrap img.flag") ? r.querySelector(".flagwrap img.flag").naturalWidth > 0 : false,
      pin: r.querySelectorAll(".flagwrap svg.ic").length,
      cls: r.className,
      dot: r.querySelector(".dot").className,
    }));
  )JS");
  const auto expected = standin::Service::locations();
  const Json listed = service_locations();
  ASSERT_EQ(rows.size(), expected.size());
  ASSERT_EQ(listed.size(), expected.size());
  const std::string flag_prefix = std::string(page_settings::origin) + "/flags/";
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(rows[i]["label"], expected[i].label);
    // The stand-in offers two kinds, so the kind label stands before the protocol,
    // and after the exit address where the service knows one.
    const Json& exit_ip = listed[i]["exit_ip"];
    // A location with no exit address and kind "dc" must read "datacenter · WireGuard"; with an
    // address, that address and " · " come first.
    EXPECT_EQ(rows[i]["line"], (exit_ip.is_string() ? exit_ip.get<std::string>() + " · " : std::string()) +
                                   kind_label(expected[i].kind) + " · WireGuard");
    EXPECT_EQ(rows[i]["tip"], "Connect to " + expected[i].label + " (" + kind_label(expected[i].kind) + ")");
    ASSERT_TRUE(rows[i]["flag"].is_string());
    // rfind with position 0 matches only at the start, so this checks that the flag URL begins
    // with the test origin's /flags/ path.
    EXPECT_EQ(rows[i]["flag"].get<std::string>().rfind(flag_prefix, 0), 0u) << rows[i]["flag"];
    EXPECT_EQ(rows[i]["loaded"], true) << "the policy admits the flag images";
    EXPECT_EQ(rows[i]["pin"], 0);
    EXPECT_EQ(rows[i]["cls"], "loc") << "nothing is selected yet";
    EXPECT_EQ(rows[i]["dot"], "dot");
  }
}

// The empty query and the one-character "b" must leave the whole list in service order; queries of
// two characters or more filter without regard to case.
TEST_F(PageTest, SearchFiltersByCityOrLabelFromTwoCharacters) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  const auto all = standin::Service::locations();
  struct Case {
    std::string query;
    bool filters;
  };
  for (const Case& c : {Case{"b", false}, Case{"BU", true}, Case{"ri", true}, Case{"zz", true}, Case{"", false}}) {
    SCOPED_TRACE("query \"" + c.query + "\"");
    std::vector<std::string> expected;
    for (const auto& l : all) {
      // A location is expected when the case does not filter, or when the lowercased query occurs
      // in its lowercased city or label; the order stays the service's order.
      const std::string q = lower(c.query);
      if (!c.filters || lower(l.city).find(q) != std::string::npos || lower(l.label).find(q) != std::string::npos) {
        expected.push_back(l.label);
      }
    }
    // Every case types into the same field of the same page, so each query replaces the one
    // before.
    Json shown = page(search_script(c.query));
    EXPECT_EQ(shown, Json(expected));
    // When no location matches, the list must show the hint in place of rows.
    if (expected.empty()) {
      EXPECT_EQ(page("return document.querySelector(\"#loc-list .hint\").textContent;"), "No locations found.");
    }
  }
}

// Two child processes share one home. The first signs in, picks the third row, connects and reads
// local storage. The second never signs in, so its main view and its values come only from what
// the first run left behind.
TEST_F(PageTest, SelectionAndRecentLocationsOutlastARestart) {
  const auto all = standin::Service::locations();
  // The first script clicks index 2, so the list needs at least three locations.
  ASSERT_GE(all.size(), 3u);
  const auto& pick = all[2];
  // Recent locations are stored as "city:kind" entries. The check below compares the stored text
  // with the JSON array of that one key, so the text must match exactly.
  const std::string key = pick.city + ":" + pick.kind;
  Json first = run_child({R"JS(
    signIn("demo", "demo-password");
    await until(() => visible("view-app") && document.querySelectorAll(".loc").length > 2);
    document.querySelectorAll("#loc-list .loc")[2].click();
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && txt("btn-toggle") === "Disconnect");
    return {
      sel: Array.from(document.querySelectorAll("#loc-list .loc.sel .meta b")).map((b) => b.textContent),
      city: localStorage.getItem("qv_city"),
      kind: localStorage.getItem("qv_kind"),
      recent: localStorage.getItem("qv_recent"),
    };
  )JS"});
  // run_child gives one value per step, and there is one step here.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["sel"], Json::array({pick.label}));
  EXPECT_EQ(first[0]["city"], pick.city);
  EXPECT_EQ(first[0]["kind"], pick.kind);
  EXPECT_EQ(first[0]["recent"], json::write(Json::array({key})));

  Json second = run_child({R"JS(
    await until(() => visible("view-app") && document.querySelectorAll(".loc").length > 0);
    const selected = Array.from(document.querySelectorAll("#loc-list .loc.sel .meta b")).map((b) => b.textContent);
    const title = txt("cc-title");
    document.querySelector('.sidetab[data-tab="recents"]').click();
    return {
      selected,
      title,
      recents: Array.from(document.querySelectorAll("#loc-list .loc .meta b")).map((b) => b.textContent),
      activeTab: Array.from(document.querySelectorAll(".sidetab.active")).map((t) => t.dataset.tab),
    };
  )JS"});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["selected"], Json::array({pick.label}));
  // A fresh process is not connected, yet the title still names the stored selection.
  EXPECT_EQ(second[0]["title"], pick.label) << "a new run starts unprotected, with the stored selection";
  EXPECT_EQ(second[0]["recents"], Json::array({pick.label}));
  EXPECT_EQ(second[0]["activeTab"], Json::array({"recents"}));
}

// Nothing has been connected in this fresh home, so the recents tab has no entries.
TEST_F(PageTest, RecentsTabWithNothingConnectedSaysNoLocationsFound) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json got = page(R"JS(
    document.querySelector('.sidetab[data-tab="recents"]').click();
    return {
      hint: document.querySelector("#loc-list .hint") ? document.querySelector("#loc-list .hint").textContent : null,
      rows: document.querySelectorAll("#loc-list .loc").length,
    };
  )JS");
  EXPECT_EQ(got["hint"], "No locations found.");
  EXPECT_EQ(got["rows"], 0);
}

// Each run_child is its own process. One run only writes storage, and the next run reads it at
// start-up as a later run of the application would.
TEST_F(PageTest, StoredSelectionIsCheckedAgainstTheList) {
  // A stored city without a kind selects its residential location; a city the
  // service does not list is dropped in memory at the first refresh, not in storage.
  run_child({R"JS(localStorage.setItem("qv_city", "paris"); localStorage.removeItem("qv_kind"); return true;)JS"});
  Json known = run_child({R"JS(
    signIn("demo", "demo-password");
    await until(() => visible("view-app") && document.querySelectorAll(".loc").length > 0);
    return { sel: Array.from(document.querySelectorAll("#loc-list .loc.sel")).map((r) => r.title),
             sub: txt("cc-sub") };
  )JS"});
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]["sel"], Json::array({"Connect to Paris (residential)"}));
  EXPECT_EQ(known[0]["sub"], "Ready to connect");

  run_child({R"JS(localStorage.setItem("qv_city", "atlantis"); localStorage.setItem("qv_kind", "dc"); return true;)JS"});
  Json gone = run_child({R"JS(
    signIn("demo", "demo-password");
    await until(() => visible("view-app") && document.querySelectorAll(".loc").length > 0);
    return { sel: document.querySelectorAll("#loc-list .loc.sel").length, title: txt("cc-title"),
             sub: txt("cc-sub"), kind: S.selKind,
             city: localStorage.getItem("qv_city"), storedKind: localStorage.getItem("qv_kind") };
  )JS"});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["sel"], 0);
  EXPECT_EQ(gone[0]["title"], "No location selected");
  EXPECT_EQ(gone[0]["sub"], "Pick a location on the left");
  // The page's state falls back to "res", while storage keeps "atlantis" and "dc" as they were
  // written.
  EXPECT_EQ(gone[0]["kind"], "res");
  EXPECT_EQ(gone[0]["city"], "atlantis");
  EXPECT_EQ(gone[0]["storedKind"], "dc");
}

// The flag fr.svg answers 404, so every Paris row must swap its image for the pin, and every other
// row must keep its image.
TEST_F(PageTest, FlagThatFailsToLoadBecomesThePinUntilTheListIsPaintedAgain) {
  standin::Fault missing;
  missing.status = 404;
  missing.body = R"({"error": "not found"})";
  service_->inject("/flags/fr.svg", missing);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // The second wait lets every row settle, to a pin or a finished image, so no flag is still
  // loading when the rows are read.
  Json got = page(R"JS(
    const rows = () => Array.from(document.querySelectorAll("#loc-list .loc"));
    const paris = () => rows().filter((r) => r.querySelector(".meta b").textContent === "Paris");
    await until(() => paris().length > 0 && paris().every((r) => r.querySelector(".flagwrap svg.ic")));
    await until(() => rows().every((r) => r.querySelector(".flagwrap svg.ic") || r.querySelector("img.flag").complete));
    return rows().map((r) => [r.querySelector(".meta b").textContent, !!r.querySelector(".flagwrap svg.ic")]);
  )JS");
  ASSERT_FALSE(got.empty());
  for (const auto& row : got) {
    SCOPED_TRACE(row[0].get<std::string>());
    // The pin must be present exactly on the rows labelled Paris.
    EXPECT_EQ(row[1], row[0] == "Paris");
  }

  // The host answers again; painting the same list again (a click on the active
  // tab) tries the failed flags anew.
  service_->clear_faults();
  // Clicking the active tab paints the list again. The script waits up to 30 s for each Paris
  // image to load with a nonzero width.
  Json again = page(R"JS(
    const paris = () => Array.from(document.querySelectorAll("#loc-list .loc"))
                             .filter((r) => r.querySelector(".meta b").textContent === "Paris");
    document.querySelector('.sidetab[data-tab="locations"]').click();
    await until(() => paris().every((r) => {
      const img = r.querySelector(".flagwrap img.flag");
      return img && img.complete && img.naturalWidth > 0;
    }), 30000);
    return paris().map((r) => r.querySelectorAll(".flagwrap svg.ic").length);
  )JS");
  // When the script fails, page() returns a string and not an array, so a wait that timed out
  // shows up here.
  ASSERT_TRUE(again.is_array()) << "a Paris row kept the pin after its flag's host answered again";
  // Two Paris rows are expected, each with no pin left.
  EXPECT_EQ(again, Json::array({0, 0}));
}

}  // namespace
}  // namespace qv::test
