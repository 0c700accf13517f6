// The real page's small rules, run in the page itself: durations, geolocation
// labels, the address pattern, location keys, the recent list, the details grid's
// cells, and what a connect reply without a profile leaves behind.
#include "page_fixture.h"

namespace qv::test {
namespace {

// The page runs as loaded, and each helper is called straight from the test script: no state is
// set up beforehand, so these results come from the helpers alone.
TEST_F(PageTest, DurationsGeolocationLabelsAndKeys) {
  ASSERT_NO_FATAL_FAILURE(open());
  Json got = page(R"JS(
    return {
      durations: [0, 7000, 59000, 59999, 60000, 750000, 3725000, 4502000].map(fmtDur),
      labels: [
        geoLabel({ city: "Lyon", region: "Auvergne", country: "France" }, "fallback"),
        geoLabel({ country: "France" }, "fallback"),
        geoLabel({ city: "Lyon" }, "fallback"),
        geoLabel({ region: "Auvergne", country: "France" }, "fallback"),
        geoLabel({ city: "", region: "", country: "" }, "fallback"),
        geoLabel({}, "fallback"),
      ],
      keys: [locKey({ city: "paris", kind: "dc" }), locKey({ city: "paris" }), locKey({ city: "paris", kind: "" })],
      kinds: [kindLabel("dc"), kindLabel("res"), kindLabel(undefined), kindLabel("other")],
    };
  )JS");
  // fmtDur drops any part of a second, so 59999 ms still shows 0:59. Minutes never roll over into
  // hours: 3725000 ms is 3725 s, which is 62 minutes and 5 seconds, shown as 62:05.
  EXPECT_EQ(got["durations"], Json::array({"0:00", "0:07", "0:59", "0:59", "1:00", "12:30", "62:05", "75:02"}));
  // geoLabel joins the city to the rest with a comma and the region to the country with a space.
  // Empty strings count as missing, and when nothing is left it returns its second argument.
  EXPECT_EQ(got["labels"], Json::array({"Lyon, Auvergne France", "France", "Lyon", "Auvergne France", "fallback",
                                        "fallback"}));
  // A missing or empty kind falls back to "res" in the key, so the last two objects name the same
  // location.
  EXPECT_EQ(got["keys"], Json::array({"paris:dc", "paris:res", "paris:res"}));
  // kindLabel maps only "dc" to datacenter. Any other value, undefined included, reads as
  // residential.
  EXPECT_EQ(got["kinds"], Json::array({"datacenter", "residential", "residential", "residential"}));
}

TEST_F(PageTest, AddressPattern) {
  ASSERT_NO_FATAL_FAILURE(open());
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"1.2.3.4", true},   {"999.1.1.1", true}, {"::1", true},      {"fe80::1%eth0", true}, {"2001:db8::", true},
      {"1.2.3", false},    {"1:2", false},      {"", false},        {"1.2.3.4.5", false},   {"a.b.c.d", false},
      {"::1\nx", false},   {" 1.2.3.4", false}, {"1234.1.1.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(Json(c.text)));
    // Each text goes into the script as a JSON string literal, so the newline and the empty case
    // reach IP_RE.test as exactly these JavaScript strings.
    EXPECT_EQ(page("return IP_RE.test(" + json::write(Json(c.text)) + ");"), c.accepted);
  }
}

TEST_F(PageTest, RecentListKeepsTenNewestFirstWithoutRepeats) {
  ASSERT_NO_FATAL_FAILURE(open());
  Json got = page(R"JS(
    for (let i = 1; i <= 11; i++) pushRecent("c" + i + ":res");
    const eleven = S.recents.slice();
    pushRecent("c5:res");
    return { eleven, again: S.recents.slice(), stored: localStorage.getItem("qv_recent") };
  )JS");
  // Eleven pushes leave ten entries, newest first. The oldest, c1, is dropped.
  EXPECT_EQ(got["eleven"], Json::array({"c11:res", "c10:res", "c9:res", "c8:res", "c7:res", "c6:res", "c5:res",
                                        "c4:res", "c3:res", "c2:res"}));
  // Pushing c5 again moves it to the front instead of adding a second copy, so the list stays at
  // ten.
  EXPECT_EQ(got["again"], Json::array({"c5:res", "c11:res", "c10:res", "c9:res", "c8:res", "c7:res", "c6:res",
                                       "c4:res", "c3:res", "c2:res"}));
  // The stored qv_recent value equals the JSON of the list after the repeat, so storage is
  // rewritten on each push.
  EXPECT_EQ(got["stored"], json::write(got["again"]));
}

TEST_F(PageTest, ConnectedDetailsGridCountsItsCells) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The page's own state, set as a connection would leave it, painted by the page.
  Json got = page(R"JS(
    S.locations = [{ city: "x", kind: "dc", label: "Xville" }];
    S.selected = "x"; S.selKind = "dc"; S.connected = true; S.connSince = Date.now();
    const grid = () => ({ cls: q("details").className,
                          labels: Array.from(q("details").querySelectorAll(".k")).map((k) => k.textContent) });
    S.exitIp = "10.0.0.1"; S.exitGeo = {};
    paintMain();
    const bare = grid();
    S.exitGeo = { city: "A", region: "B", country: "C", org: "D" };
    paintMain();
    const full = grid();
    const title = txt("cc-title");
    S.connected = false;
    paintMain();
    return { bare, full, title, idle: grid() };
  )JS");
  // The grid's class carries its cell count. With an empty exitGeo there are no area, country or
  // provider cells: five cells, class c5.
  EXPECT_EQ(got["bare"]["cls"], "details c5");
  EXPECT_EQ(got["bare"]["labels"], Json::array({"VPN IP", "Location", "Exit type", "Protocol", "Session"}));
  // With all four geo fields set, Area, Country and Provider are added for seven cells, and org
  // shows as Provider.
  EXPECT_EQ(got["full"]["cls"], "details c7");
  EXPECT_EQ(got["full"]["labels"],
            Json::array({"VPN IP", "Location", "Exit type", "Area", "Country", "Provider", "Protocol", "Session"}));
  // The card's title takes the exit geo in the same "city, region country" form that geoLabel
  // produces.
  EXPECT_EQ(got["title"], "A, B C");
  // Once disconnected, the grid drops to three cells about the user's own address, whatever
  // exitGeo still holds.
  EXPECT_EQ(got["idle"]["cls"], "details c3");
  EXPECT_EQ(got["idle"]["labels"], Json::array({"Your IP address", "Location", "Protocol"}));
}

TEST_F(PageTest, ConnectReplyWithoutAProfileLeavesThePageIdle) {
  standin::Fault empty;
  empty.status = 200;
  empty.body = R"({"exit_ip": null})";
  // The connect endpoint answers 200 with a null exit_ip and no profile. It is injected before
  // open(), so the first connect meets it.
  service_->inject("/api/connect", empty);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json got = page(R"JS(
    document.querySelectorAll("#loc-list .loc")[0].click();
    const before = { recents: S.recents.slice(), id: S.connectionId };
    click("btn-toggle");
    await until(() => visible("conn-err") && !q("btn-toggle").disabled);
    return { err: txt("conn-err"), title: txt("banner-title"), before,
             after: { recents: S.recents.slice(), id: S.connectionId, timer: S.timer },
             log: DIAG.map((l) => l.replace(/^\[[^\]]*\] /, "")) };
  )JS");
  const std::string text = "location has no tunnel right now — try another one";
  EXPECT_EQ(got["title"], "Unprotected");
  // A refused reply adds no recent entry and leaves the connection id as it was before the click.
  EXPECT_EQ(got["before"], (Json{{"recents", got["after"]["recents"]}, {"id", got["after"]["id"]}}));
  // No session timer is left running.
  EXPECT_EQ(got["after"]["timer"], nullptr);
  // The native side hands a reply without a profile on unchanged: the page itself
  // refuses it.
  EXPECT_EQ(got["err"], text);
  // Before comparing, the script strips each log line's leading bracketed stamp. Exactly three
  // lines must be written.
  ASSERT_EQ(got["log"].size(), 3u) << got["log"];
  EXPECT_EQ(got["log"][0], "connect start berlin:res");
  const std::string returned = got["log"][1].get<std::string>();
  EXPECT_EQ(returned.rfind("api_connect returned after ", 0), 0u) << returned;
  // The elapsed time varies, so only the fixed tail is compared: "s profile=(none) exit=(pending)"
  // is 31 characters long.
  EXPECT_EQ(returned.substr(returned.size() - 31), "s profile=(none) exit=(pending)") << returned;
  EXPECT_EQ(got["log"][2], "connect flow failed: " + text);
  // pkexec_ records every call to the privileged tool, so an empty record means the tunnel was
  // never raised.
  EXPECT_TRUE(pkexec_.calls().empty()) << "no tunnel was brought up";
}

}  // namespace
}  // namespace qv::test
