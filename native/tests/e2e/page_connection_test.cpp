// The real page's connection: connect through the fake pkexec shows the protected
// state with the exit address and a running timer, disconnect goes back; a refused
// bring-up shows the command's text; a row click while connected moves the tunnel.
#include "page_fixture.h"

namespace qv::test {
namespace {

// What the main pane shows, read at once.
const std::string pane_now = R"JS(
  const cells = Array.from(q("details").querySelectorAll(".cell")).map((c) => [
    c.querySelector(".k").textContent, c.querySelector(".v").textContent, c.querySelector(".v").className]);
  return {
    banner: q("banner").className,
    band: q("status-gradient").className,
    title: txt("banner-title"),
    sub: txt("banner-sub"),
    toggle: txt("btn-toggle"),
    toggleClass: q("btn-toggle").className,
    toggleDisabled: q("btn-toggle").disabled,
    change: visible("btn-change"),
    tag: visible("exit-tag") ? txt("exit-tag") : null,
    ccTitle: txt("cc-title"),
    ccSub: txt("cc-sub"),
    err: visible("conn-err") ? txt("conn-err") : null,
    details: q("details").className,
    cells,
    dots: Array.from(document.querySelectorAll("#loc-list .loc .dot.up")).length,
    flagImgs: q("cc-flag").querySelectorAll("img.cc-flagimg").length,
  };
)JS";

// Clicks the row of a location, found by its tooltip.
std::string row_title(const standin::LocationInfo& l) {
  // Builds the tooltip that identifies a row. Any kind other than "dc" is named residential; for
  // example, a "res" location gives "Connect to <label> (residential)".
  return "Connect to " + l.label + " (" + (l.kind == "dc" ? "datacenter" : "residential") + ")";
}

// Returns one JavaScript statement that clicks the row whose title equals row_title exactly. The
// title is written as a JSON string, so quotes in a label stay escaped. If no row matches, find
// gives undefined and the click throws inside the page.
std::string select_row(const standin::LocationInfo& l) {
  return "Array.from(document.querySelectorAll('#loc-list .loc')).find((r) => r.title === " +
         json::write(Json(row_title(l))) + ").click();\n";
}

// Returns a copy of the service's location with this city and kind. If there is none, it throws
// runtime_error, which fails the calling test.
standin::LocationInfo location(const std::string& city, const std::string& kind) {
  for (const auto& l : standin::Service::locations()) {
    if (l.city == city && l.kind == kind) return l;
  }
  throw std::runtime_error("no location " + city + ":" + kind);
}

// Covers selecting Paris, connecting, reading the protected pane and the pkexec call, then
// disconnecting and reading the pane again.
TEST_F(PageTest, ConnectShowsProtectedWithTheExitAndTimerThenDisconnectGoesBack) {
  const auto paris = location("paris", "res");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // The address is measured after sign-in and may come in after the list has.
  Json before = page(select_row(paris) + R"JS(
    await until(() => q("details").querySelector(".cell .v").textContent !== "—");)JS" + pane_now);
  // "details c3" means three detail cells while unprotected.
  EXPECT_EQ(before["title"], "Unprotected");
  EXPECT_EQ(before["ccTitle"], paris.label);
  EXPECT_EQ(before["details"], "details c3");
  ASSERT_EQ(before["cells"].size(), 3u);
  EXPECT_EQ(before["cells"][0][0], "Your IP address");
  EXPECT_EQ(before["cells"][0][1], "127.0.0.1") << "the public address measured after sign-in";
  EXPECT_EQ(before["cells"][1][1], paris.label);

  // The state is read right after the click, before any await, to catch the connecting state. The
  // timer wait allows 10 s for the text to reach 0:02–0:09. pane_now ends in a return, so it is
  // wrapped in an arrow function that is called at once.
  Json on = page(R"JS(
    click("btn-toggle");
    const during = { title: txt("banner-title"), toggle: txt("btn-toggle"), disabled: q("btn-toggle").disabled,
                     cls: q("btn-toggle").className, banner: q("banner").className };
    await until(() => txt("banner-title") === "Protected");
    await until(() => /connected for 0:0[2-9]$/.test(txt("banner-sub")), 10000);
    const pane = (() => {)JS" + pane_now + R"JS(})();
    return { during, pane };
  )JS");
  EXPECT_EQ(on["during"]["title"], "Connecting");
  EXPECT_EQ(on["during"]["toggle"], "Connecting…");
  EXPECT_EQ(on["during"]["disabled"], true);
  EXPECT_EQ(on["during"]["cls"], "btn secondary large");
  EXPECT_EQ(on["during"]["banner"], "status-header connecting");
  const Json& pane = on["pane"];
  EXPECT_EQ(pane["banner"], "status-header protected");
  EXPECT_EQ(pane["band"], "gradient protected");
  EXPECT_EQ(pane["toggle"], "Disconnect");
  EXPECT_EQ(pane["toggleClass"], "btn disruptive large");
  EXPECT_EQ(pane["toggleDisabled"], false);
  EXPECT_EQ(pane["change"], true);
  // The exit address shows both in the tag and under the card's title.
  EXPECT_EQ(pane["tag"], paris.exit_ip);
  EXPECT_EQ(pane["ccSub"], paris.exit_ip);
  EXPECT_EQ(pane["err"], nullptr);
  // Only the row of this client's tunnel has a lit dot.
  EXPECT_EQ(pane["dots"], 1) << "the row of the tunnel this client made is lit";
  EXPECT_EQ(pane["flagImgs"], 1);
  ASSERT_GE(pane["cells"].size(), 5u);
  EXPECT_EQ(pane["cells"][0], Json::array({"VPN IP", paris.exit_ip, "v ok"}));
  EXPECT_EQ(pane["cells"][2], Json::array({"Exit type", "residential", "v"}));
  EXPECT_EQ(pane["cells"][pane["cells"].size() - 1], Json::array({"Session", "Active", "v ok"}));
  // The details class follows the cell count, capped at 7: five cells give "details c5", nine
  // would give "details c7".
  EXPECT_EQ(pane["details"], "details c" + std::to_string(std::min<size_t>(pane["cells"].size(), 7)));
  const std::string sub = pane["sub"].get<std::string>();
  // The prefix check leaves the seconds free, since the timer kept running after the 0:02 wait.
  EXPECT_EQ(sub.rfind("• " + paris.label + " · connected for 0:0", 0), 0u) << sub;

  // The bring-up went through pkexec with the fixed link, pointing at Paris's profile.
  const auto calls = pkexec_.calls();
  // Exactly one privileged call was made, running wg-quick up on the fixed config path in the app
  // directory. link_target is where that path points, and it must name the Paris profile.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"wg-quick", "up", (home_.app_dir() / "quorbit-vpn.conf").string()}));
  ASSERT_TRUE(calls[0].link_target.has_value());
  EXPECT_NE(calls[0].link_target->find("paris-res"), std::string::npos) << *calls[0].link_target;
  EXPECT_EQ(service_->tunnel_of("demo"), "paris-res");

  // The pane is read only once the title is Unprotected and the button is enabled again, that is,
  // after the disconnect has finished.
  Json off = page(R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Unprotected" && !q("btn-toggle").disabled);
  )JS" + pane_now);
  EXPECT_EQ(off["banner"], "status-header unprotected");
  EXPECT_EQ(off["toggle"], "Connect");
  EXPECT_EQ(off["toggleClass"], "btn primary large");
  EXPECT_EQ(off["change"], false);
  EXPECT_EQ(off["details"], "details c3");
  EXPECT_EQ(off["dots"], 0);
  EXPECT_EQ(off["err"], nullptr);
  EXPECT_EQ(off["sub"], "• Encrypt your online activity by connecting to a location.");
  EXPECT_EQ(service_->tunnel_of("demo"), std::nullopt) << "the service's tunnel was released";
  // vpn_disconnect takes the tunnel down, and api_disconnect_server does so again
  // before it tells the service.
  const auto after = pkexec_.calls();
  // The connect made one call and the disconnect made two, both "down".
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].args[1], "down");
  EXPECT_EQ(after[2].args[1], "down");
}

// Only the "up" command is set to fail, exiting with 126 and writing the text on stderr. A later
// "down" would behave normally.
TEST_F(PageTest, RefusedBringUpShowsTheCommandsTextAndStaysUnprotected) {
  pkexec_.exit_with(126, "up");
  pkexec_.stderr_text("Error executing command as another user: Not authorized\n", "up");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json got = page(select_row(location("rome", "res")) + R"JS(
    click("btn-toggle");
    await until(() => visible("conn-err") && !q("btn-toggle").disabled);
    return { err: txt("conn-err"), title: txt("banner-title"), toggle: txt("btn-toggle"),
             log: DIAG.map((l) => l.replace(/^\[\d\d:\d\d:\d\d\.\d\d\d\] /, "")) };
  )JS");
  EXPECT_EQ(got["title"], "Unprotected");
  EXPECT_EQ(got["toggle"], "Connect");
  const std::string err = got["err"].get<std::string>();
  // The page shows the command's stderr without its trailing newline.
  EXPECT_EQ(err, "Error executing command as another user: Not authorized") << "the tool's own words, trimmed";
  // The regex strips the time stamp from each diagnostics line.
  ASSERT_EQ(got["log"].size(), 3u) << got["log"];
  EXPECT_EQ(got["log"][0], "connect start rome:res");
  EXPECT_EQ(got["log"][1].get<std::string>().rfind("api_connect threw after ", 0), 0u) << got["log"][1];
  // The failure line carries the elapsed seconds, then "s: ", then the same text the page shows.
  EXPECT_NE(got["log"][1].get<std::string>().find("s: " + err), std::string::npos) << got["log"][1];
  EXPECT_EQ(got["log"][2], "connect flow failed: " + err);
}

TEST_F(PageTest, RowClickWhileConnectedMovesTheTunnel) {
  const auto first = location("berlin", "res");
  const auto second = location("tokyo", "dc");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // Connects to Berlin, then clicks Tokyo while still connected. "during" is read straight after
  // that click. EXIT is a placeholder that is filled in below before the script runs.
  std::string script = select_row(first) + R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled);
    )JS" + select_row(second) + R"JS(
    const during = txt("banner-title");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled && txt("cc-sub") === EXIT);
    return { during, sub: txt("banner-sub"), recent: JSON.parse(localStorage.getItem("qv_recent")),
             lit: Array.from(document.querySelectorAll("#loc-list .loc .dot.up")).map((d) => d.parentNode.title),
             log: DIAG.map((l) => l.replace(/^\[\d\d:\d\d:\d\d\.\d\d\d\] /, "")) };
  )JS";
  // Replaces the first "EXIT" with Tokyo's exit address as a JSON string literal. If the text were
  // absent, find would give npos and replace would throw out_of_range.
  script.replace(script.find("EXIT"), 4, json::write(Json(second.exit_ip)));
  Json got = page(script);
  EXPECT_EQ(got["during"], "Connecting") << "a reconnect shows the connecting state";
  EXPECT_EQ(got["sub"].get<std::string>().rfind("• " + second.label + " · connected for ", 0), 0u) << got["sub"];
  // The recents list the newest location first.
  EXPECT_EQ(got["recent"], Json::array({"tokyo:dc", "berlin:res"}));
  EXPECT_EQ(got["lit"], Json::array({row_title(second)}));
  EXPECT_EQ(service_->tunnel_of("demo"), "tokyo-dc");
  // up (Berlin), down by each of the two disconnect commands, up (Tokyo)
  const auto calls = pkexec_.calls();
  // Four calls in order: up, down, down, up.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args[1], "up");
  EXPECT_EQ(calls[1].args[1], "down");
  EXPECT_EQ(calls[2].args[1], "down");
  EXPECT_EQ(calls[3].args[1], "up");
  ASSERT_TRUE(calls[3].link_target.has_value());
  EXPECT_NE(calls[3].link_target->find("tokyo-dc"), std::string::npos);
  ASSERT_GE(got["log"].size(), 4u) << got["log"];
  // The last log line comes from the reconnect flow, not from a plain connect.
  EXPECT_EQ(got["log"][got["log"].size() - 1], "reconnect flow done, connected = true");
}

// times = 1 applies the fault only to the first /api/connect. The Paris profile's WireGuard config
// is set so that the bring-up can fetch it. The service's place name for the address is given in
// the expected title below.
TEST_F(PageTest, ExitWithoutAnAddressIsMeasuredThroughTheTunnel) {
  // The service names a profile but no exit yet; the page measures the exit itself.
  standin::Fault no_exit;
  no_exit.status = 200;
  no_exit.body = R"({"profile": "paris-res", "city": "paris", "kind": "res"})";
  no_exit.times = 1;
  service_->inject("/api/connect", no_exit);
  service_->set_wireguard_conf("paris-res", standin::Service::default_wireguard_conf(), "text/plain");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // Set after sign-in, so the sign-in's address measurement is untouched and only later probes see
  // this address.
  service_->set_geo_ip("192.0.2.44");
  standin::Fault slow;
  slow.status = 0;
  slow.delay = std::chrono::milliseconds(1500);
  // The 1.5 s delay on /geo keeps the "locating" state up long enough for the script to read it
  // right after Protected.
  service_->inject("/geo", slow);
  // pending is read as soon as the title turns Protected, while the delayed /geo probe is still
  // outstanding.
  Json got = page(select_row(location("paris", "res")) + R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected");
    const vpnIp = () => q("details").querySelector(".cell .v").textContent;
    const pending = { sub: txt("cc-sub"), cell: vpnIp(), tag: visible("exit-tag") };
    await until(() => txt("cc-sub") === "192.0.2.44");
    return { pending, sub: txt("cc-sub"), cell: vpnIp(), tag: txt("exit-tag"), title: txt("cc-title"),
             log: DIAG.map((l) => l.replace(/^\[[^\]]*\] /, "")) };
  )JS");
  EXPECT_EQ(got["pending"]["sub"], "locating exit…");
  EXPECT_EQ(got["pending"]["cell"], "locating…");
  EXPECT_EQ(got["pending"]["tag"], false);
  EXPECT_EQ(got["cell"], "192.0.2.44");
  EXPECT_EQ(got["tag"], "192.0.2.44");
  EXPECT_EQ(got["title"], "Lisbon, Lisbon Portugal") << "the stand-in's place for an address it does not know";
  bool measured = false;
  // The in-tunnel measurement line may appear anywhere in the log; it only has to appear.
  for (const auto& line : got["log"]) measured = measured || line == "exit measured in-tunnel: 192.0.2.44 Lisbon Portugal";
  EXPECT_TRUE(measured) << got["log"];
}

// Without times, every connect answers without an exit. The default Fault makes /geo fail on every
// probe, with the empty body described on that line.
TEST_F(PageTest, ExitThatNeverComesUpIsGivenUpAfterThirtyTicks) {
  // No exit from the service, none measurable: after about 30 seconds the page
  // stops waiting, says so, and leaves the tunnel as it is.
  standin::Fault no_exit;
  no_exit.status = 200;
  no_exit.body = R"({"profile": "paris-res", "city": "paris", "kind": "res"})";
  service_->inject("/api/connect", no_exit);
  service_->set_wireguard_conf("paris-res", standin::Service::default_wireguard_conf(), "text/plain");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  service_->inject("/geo", standin::Fault{});  // 500 with an empty body
  // The 38 s wait leaves a margin over the page's roughly 30 s limit.
  Json got = page(select_row(location("paris", "res")) + R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected");
    const started = Date.now();
    await until(() => visible("conn-err"), 38000);
    return { after: Math.round((Date.now() - started) / 1000), err: txt("conn-err"), title: txt("banner-title"),
             toggle: txt("btn-toggle"), timer: S.timer, active: S.activeKey,
             log: DIAG.map((l) => l.replace(/^\[[^\]]*\] /, "")) };
  )JS");
  EXPECT_EQ(got["err"], "the exit never came up — the provider likely refused it. try another location.");
  // At least 28 s, which allows for rounding and for time spent before "started" was taken.
  EXPECT_GE(got["after"].get<int>(), 28);
  EXPECT_EQ(got["title"], "Unprotected");
  EXPECT_EQ(got["toggle"], "Connect");
  // The timer is cleared and the page shows Unprotected, while the active key stays Paris.
  EXPECT_EQ(got["timer"], nullptr);
  EXPECT_EQ(got["active"], "paris:res") << "giving up changes neither the key nor the tunnel";
  // Every failed probe must carry the same decoding error, since the 500 answer has an empty body.
  int failed_probes = 0;
  for (const auto& line : got["log"]) {
    if (line.get<std::string>().rfind("exit fetch failed:", 0) == 0) {
      ++failed_probes;
      EXPECT_EQ(line, "exit fetch failed: error decoding response body");
    }
  }
  // The connect flow's probe, then one every 7 seconds.
  EXPECT_GE(failed_probes, 4) << got["log"];
  // About 30 s at one probe every 7 s gives 4 probes, plus the connect's own, for about 5; the
  // bounds allow one either way.
  EXPECT_LE(failed_probes, 6) << got["log"];
  const auto calls = pkexec_.calls();
  // Giving up makes no "down" call, so the only call is the original "up".
  ASSERT_EQ(calls.size(), 1u) << "the tunnel is not taken down";
  EXPECT_EQ(calls[0].args[1], "up");
}

// Connects normally first, then makes only "down" fail, so the bring-up is unaffected.
TEST_F(PageTest, FailedLocalTearDownStillEndsTheDisconnect) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json got = page(select_row(location("rome", "res")) + R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled);
    return true;
  )JS");
  ASSERT_EQ(got, true);
  pkexec_.exit_with(1, "down");
  pkexec_.stderr_text("wg-quick: `quorbit-vpn' is not a WireGuard interface\n", "down");
  // The state is read right after the click, while the disconnect is running, and again once the
  // button is enabled.
  Json off = page(R"JS(
    click("btn-toggle");
    const during = { title: txt("banner-title"), toggle: txt("btn-toggle"), disabled: q("btn-toggle").disabled };
    await until(() => !q("btn-toggle").disabled);
    return { during, title: txt("banner-title"), err: visible("conn-err") ? txt("conn-err") : null,
             connected: S.connected, log: DIAG.length };
  )JS");
  EXPECT_EQ(off["during"]["title"], "Disconnecting");
  EXPECT_EQ(off["during"]["toggle"], "Disconnecting…");
  EXPECT_EQ(off["during"]["disabled"], true);
  EXPECT_EQ(off["title"], "Unprotected");
  EXPECT_EQ(off["connected"], false);
  // The local tear-down reports success whatever the tool says, so nothing shows.
  EXPECT_EQ(off["err"], nullptr);
  // Three lines is what the connect flow alone writes.
  EXPECT_EQ(off["log"], 3) << "the manual disconnect writes no diagnostics line";
  EXPECT_EQ(service_->tunnel_of("demo"), std::nullopt) << "the service's side was still released";
}

// The flag answers 503 from before the page opens, so the card starts with the pin icon in its
// place.
TEST_F(PageTest, CardFlagThatFailedIsTriedAgainOnALaterPaintAndKeptOnceLoaded) {
  const auto paris = location("paris", "res");
  standin::Fault unavailable;
  unavailable.status = 503;
  unavailable.body = R"({"error": "unavailable"})";
  service_->inject("/flags/fr.svg", unavailable);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json pinned = page(select_row(paris) + R"JS(
    await until(() => txt("cc-title") === )JS" + json::write(Json(paris.label)) + R"JS( &&
                      q("cc-flag").querySelector("svg.ic") && !q("cc-flag").querySelector("img"));
    return true;
  )JS");
  ASSERT_EQ(pinned, true) << "the card shows the pin while the flag fails";

  // With the fault cleared, the repaints during the connect try the flag again. until returns the
  // image node once it has loaded with a nonzero width. Two changes of banner-sub are two timer
  // ticks, after which that same node must still be the flag's only child.
  service_->clear_faults();
  Json got = page(R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled);
    const img = await until(() => {
      const i = q("cc-flag").querySelector("img.cc-flagimg");
      return i && i.complete && i.naturalWidth > 0 && i;
    }, 30000);
    // Two ticks later the loaded image is still the very node that loaded.
    const first = txt("banner-sub");
    await until(() => txt("banner-sub") !== first, 15000);
    const second = txt("banner-sub");
    await until(() => txt("banner-sub") !== second, 15000);
    return { kept: q("cc-flag").firstChild === img, children: q("cc-flag").childNodes.length,
             src: img.getAttribute("src"), alt: img.getAttribute("alt"), loading: img.loading };
  )JS");
  ASSERT_TRUE(got.is_object()) << "the card never showed the loaded flag";
  // The check is node identity (===), so an image with the same src made anew would fail it.
  EXPECT_EQ(got["kept"], true) << "a loaded flag is not made anew on a quiet paint";
  EXPECT_EQ(got["children"], 1);
  EXPECT_EQ(got["src"], std::string(page_settings::origin) + "/flags/fr.svg");
  EXPECT_EQ(got["alt"], "");
  EXPECT_EQ(got["loading"], "lazy");
}

// A MutationObserver watches the whole app view across two timer ticks. Each record is written as
// its type, the id of the nearest element with an id (or the node name), and any attribute name.
// The takeRecords call keeps records not yet delivered before the observer is disconnected.
TEST_F(PageTest, QuietTickRewritesOnlyTheConnectionTime) {
  const auto paris = location("paris", "res");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // Connected with the exit known, a tick has nothing new to show but the time:
  // everything else of the main view stays as it is, node for node.
  Json got = page(select_row(paris) + R"JS(
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled && txt("cc-sub") === )JS" + json::write(Json(paris.exit_ip)) + R"JS();
    const where = (node) => {
      const holder = node.nodeType === Node.ELEMENT_NODE ? node : node.parentNode;
      const named = holder.closest("[id]");
      return named ? named.id : holder.nodeName;
    };
    const records = [];
    const note = (list) => {
      for (const r of list) records.push(r.type + " " + where(r.target) + (r.attributeName ? " " + r.attributeName : ""));
    };
    const watch = new MutationObserver(note);
    const ticked = () => txt("banner-sub");
    const first = ticked();
    watch.observe(q("view-app"), { subtree: true, childList: true, attributes: true, characterData: true });
    await until(() => ticked() !== first, 15000);
    const second = ticked();
    await until(() => ticked() !== second, 15000);
    note(watch.takeRecords());
    watch.disconnect();
    return { records, first, last: ticked() };
  )JS");
  EXPECT_NE(got["first"], got["last"]) << "the connection time went on";
  ASSERT_FALSE(got["records"].empty()) << "the observer saw the time change";
  // A text change in banner-sub's text node is recorded as "characterData banner-sub"; any other
  // record, such as a childList change or an attribute change, counts as an extra repaint.
  Json others = Json::array();
  for (const auto& record : got["records"]) {
    if (record != "characterData banner-sub") others.push_back(record);
  }
  EXPECT_EQ(others, Json::array()) << "only the time's text may change on a quiet tick";
}

}  // namespace
}  // namespace qv::test
