// The real page's account and settings views: the names, the display-name edit,
// the avatars with upload and removal, sign-out, and the diagnostics log.
#include "page_fixture.h"

#include <regex>

namespace qv::test {
namespace {

// The page's dialogs are replaced by recorders: the test answers them itself.
const std::string record_dialogs = R"JS(
  window.__dialogs = [];
  window.alert = (m) => { window.__dialogs.push(["alert", String(m)]); };
  window.confirm = (m) => { window.__dialogs.push(["confirm", String(m)]); return window.__confirmAnswer; };
  window.prompt = (m, d) => { window.__dialogs.push(["prompt", String(m), String(d)]); return window.__promptAnswer; };
)JS";

// Collects the service's recorded requests whose method and path both equal the given ones
// exactly, in recorded order, as copies. The path is compared as a whole string, so a query string
// or a trailing slash would not match. No match gives an empty vector.
std::vector<standin::Recorded> requests_to(standin::Service& service, const std::string& method,
                                           const std::string& path) {
  std::vector<standin::Recorded> found;
  for (auto& r : service.requests()) {
    if (r.method == method && r.path == path) found.push_back(r);
  }
  return found;
}

// Two page scripts run in turn: the first installs the dialog recorders, opens the account view
// and reads what it shows; the second drives the display-name prompt with several answers.
TEST_F(PageTest, AccountViewShowsTheNamesAndEditsTheDisplayName) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json shown = page(record_dialogs + R"JS(
    click("side-account");
    return {
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      user: txt("a-user"),
      display: txt("a-display"),
      picks: Array.from(q("avatar-picks").querySelectorAll("button.pick")).map((b) => [b.title, b.className]),
      upload: q("avatar-picks").querySelector("label.pick.upload").title,
      accept: q("avatar-picks").querySelector("label.pick.upload input[type=file]").accept,
      ghost: q("a-avatar").querySelectorAll("svg").length,
    };
  )JS");
  // The filter keeps every one of the four view ids that is visible, so this checks that the
  // account view is the only one showing.
  EXPECT_EQ(shown["shown"], Json::array({"view-account"}));
  EXPECT_EQ(shown["user"], "demo");
  EXPECT_EQ(shown["display"], "Demo");
  ASSERT_FALSE(shown["picks"].empty());
  // For the fresh demo account, the first tile is the ghost, and its class carries "sel" because
  // it is the current choice.
  EXPECT_EQ(shown["picks"][0], Json::array({"ghost", "pick sel"}));
  EXPECT_EQ(shown["upload"], "upload your own png/jpg (<= 512 KB)");
  EXPECT_EQ(shown["accept"], "image/png,image/jpeg");
  // One svg in the large avatar means the ghost is drawn inline rather than as an image.
  EXPECT_EQ(shown["ghost"], 1);

  // Cancelled, blank and unchanged entries send nothing; a long one goes out
  // trimmed and cut to 24 characters.
  service_->clear_requests();
  // Each click reads window.__promptAnswer: null is a cancel, "   " is blank once trimmed, and "
  // Demo " trims to the current name. The 300 ms pause lets any request those clicks started reach
  // the service before the real change goes out. The wait then ends only when the display name
  // differs from "Demo".
  Json edited = page(R"JS(
    for (const answer of [null, "   ", " Demo "]) {
      window.__promptAnswer = answer;
      click("btn-edit-name");
    }
    await new Promise((r) => setTimeout(r, 300));
    window.__promptAnswer = "  ABCDEFGHIJKLMNOPQRSTUVWXYZ0123  ";
    click("btn-edit-name");
    await until(() => txt("a-display") !== "Demo");
    return { display: txt("a-display"), side: txt("side-user"), dialogs: window.__dialogs };
  )JS");
  // Trace: the padded entry trims to 30 characters (26 letters and 4 digits), and the cut to 24
  // keeps A through X.
  EXPECT_EQ(edited["display"], "ABCDEFGHIJKLMNOPQRSTUVWX");
  EXPECT_EQ(edited["side"], "ABCDEFGHIJKLMNOPQRSTUVWX");
  // One prompt is recorded per click, so there are four. The prompt's second field is the default
  // the page offered, which is the current name.
  ASSERT_EQ(edited["dialogs"].size(), 4u);
  EXPECT_EQ(edited["dialogs"][0], Json::array({"prompt", "display name", "Demo"}));
  // Requests were cleared before the edits, so any PUT to /api/me counted here came from these
  // four clicks.
  const auto puts = requests_to(*service_, "PUT", "/api/me");
  ASSERT_EQ(puts.size(), 1u) << "only the real change reaches the service";
  auto body = json::parse(puts[0].body);
  ASSERT_TRUE(body.has_value()) << puts[0].body;
  // Comparing the dumped text requires the body to hold the display_name key and nothing else.
  EXPECT_EQ(body->dump(), Json({{"display_name", "ABCDEFGHIJKLMNOPQRSTUVWX"}}).dump());
}

// The cut to 24 UTF-16 code units never splits a surrogate pair: a pair that would
// straddle the cut is left out whole, one that ends at it is kept.
TEST_F(PageTest, DisplayNameIsCutBetweenCharacters) {
  // One code point outside the Basic Multilingual Plane: four bytes in UTF-8 and two UTF-16 code
  // units, which is the surrogate pair the cut must respect.
  const std::string smile = "\U0001F600";
  // In UTF-16 units: case 1 puts the pair at units 24–25, across the cut, so only the 23 a's
  // remain. Case 2 puts it at units 23–24, ending at the cut, so it stays. In case 3 the pair
  // fills units 1–2 and 22 c's fill the remaining 22 units.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(23, 'a') + smile + "b", std::string(23, 'a')},
      {std::string(22, 'b') + smile + "c", std::string(22, 'b') + smile},
      {smile + std::string(30, 'c'), smile + std::string(22, 'c')},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // The recorders are installed once, here, and window.__dialogs is never reset afterwards. An
  // alert raised in any case therefore also shows in every later case's check.
  page(record_dialogs + R"JS(click("side-account"); return null;)JS");
  // Requests are cleared on each pass, so each case is checked against its own single PUT.
  for (const auto& [entered, sent] : cases) {
    service_->clear_requests();
    // The entry goes in as a JSON string literal, so the four-byte character arrives in JavaScript
    // as one surrogate pair. The wait ends either when the name changes or when an alert appears,
    // so a refusal does not run into the wait's timeout.
    Json edited = page("window.__promptAnswer = " + json::write(entered) + ";\n" + R"JS(
      const before = txt("a-display");
      click("btn-edit-name");
      await until(() => txt("a-display") !== before || window.__dialogs.some((d) => d[0] === "alert"));
      return { display: txt("a-display"), alerts: window.__dialogs.filter((d) => d[0] === "alert") };
    )JS");
    EXPECT_EQ(edited["alerts"], Json::array()) << entered;
    EXPECT_EQ(edited["display"], sent) << entered;
    const auto puts = requests_to(*service_, "PUT", "/api/me");
    ASSERT_EQ(puts.size(), 1u) << entered;
    // The service must receive exactly the cut text that the page shows.
    EXPECT_EQ(json::parse(puts[0].body), Json({{"display_name", sent}})) << puts[0].body;
  }
}

TEST_F(PageTest, AvatarsCanBeChosenUploadedAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // Copied into a std::string so that the origin can be joined with paths by +.
  const std::string origin(page_settings::origin);
  Json chosen = page(record_dialogs + R"JS(
    click("side-account");
    const fox = Array.from(q("avatar-picks").querySelectorAll("button.pick")).find((b) => b.title === "fox");
    fox.click();
    await until(() => q("avatar-picks").querySelector("button.pick.sel").title === "fox");
    const img = q("side-avatar").querySelector("img");
    return { sel: q("avatar-picks").querySelector("button.pick.sel").title,
             src: img ? img.getAttribute("src") : null, marked: img ? img.hasAttribute("data-avatar-img") : false };
  )JS");
  EXPECT_EQ(chosen["sel"], "fox");
  // The sidebar's image points at the service's avatar route for the chosen name and carries the
  // data-avatar-img marker.
  EXPECT_EQ(chosen["src"], origin + "/avatars/fox");
  EXPECT_EQ(chosen["marked"], true);

  // A picture over 512 KB is refused by the page itself; one of the stand-in's own
  // pictures goes up and becomes the current avatar, with the removal on offer.
  http::Client client;
  // A real PNG is fetched from the service's own avatar route, so the upload below carries valid
  // image bytes rather than made-up ones.
  http::Request fetch_png;
  fetch_png.url = origin + "/avatars/owl";
  auto png = client.send(fetch_png);
  ASSERT_TRUE(png.ok() && png->status == 200);
  auto png_body = png->read_body();
  ASSERT_TRUE(png_body.ok()) << png_body.error().text();
  // The bytes travel into the page as a JSON array of numbers, which the script rebuilds as a
  // Uint8Array. Going through unsigned char keeps bytes above 127 in the range 128–255 instead of
  // turning them negative.
  Json png_bytes = Json::array();
  for (unsigned char c : png_body.value()) png_bytes.push_back(static_cast<int>(c));
  service_->clear_requests();
  // put sets the file input's files through a DataTransfer and fires "change", as a user's pick
  // would. 524289 is 512 × 1024 + 1, one byte over the limit. The refusal is copied before the
  // valid upload, and the script then waits for the "remove my upload" mini button, which appears
  // only when an upload is the current avatar.
  Json uploaded = page("const pngBytes = " + json::write(png_bytes) + ";\n" + R"JS(
    const put = (bytes) => {
      const input = q("avatar-picks").querySelector("label.pick.upload input[type=file]");
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], "me.png", { type: "image/png" }));
      input.files = dt.files;
      input.dispatchEvent(new Event("change"));
    };
    put(new Uint8Array(524289));
    await until(() => window.__dialogs.length > 0);
    const refused = window.__dialogs.slice();
    put(new Uint8Array(pngBytes));
    await until(() => q("avatar-picks").querySelector("button.mini"));
    return { refused, current: S.avatar, remove: q("avatar-picks").querySelector("button.mini").textContent,
             sel: q("avatar-picks").querySelector("button.pick.sel").title };
  )JS");
  // Only the oversized file raised an alert; the accepted upload adds no dialog.
  EXPECT_EQ(uploaded["refused"], Json::array({Json::array({"alert", "image must be <= 512 KB"})}));
  ASSERT_TRUE(uploaded["current"].is_string());
  // rfind with a start position of 0 only matches at the beginning, so this checks that the
  // uploaded avatar's id starts with "u-".
  EXPECT_EQ(uploaded["current"].get<std::string>().rfind("u-", 0), 0u) << uploaded["current"];
  EXPECT_EQ(uploaded["sel"], uploaded["current"]);
  EXPECT_EQ(uploaded["remove"], "remove my upload");
  // Requests were cleared before the uploads, so exactly one POST means only the valid picture
  // reached the service.
  EXPECT_EQ(requests_to(*service_, "POST", "/api/avatar").size(), 1u) << "the oversized picture was never sent";

  // The dialog record is emptied first, so only this script's confirmations count. The first click
  // is declined, and the 300 ms pause gives a removal request time to show if one were sent. The
  // second click is accepted, and the wait ends when the mini button goes away.
  Json removed = page(R"JS(
    window.__dialogs = [];
    window.__confirmAnswer = false;
    q("avatar-picks").querySelector("button.mini").click();
    await new Promise((r) => setTimeout(r, 300));
    const kept = S.avatar;
    window.__confirmAnswer = true;
    q("avatar-picks").querySelector("button.mini").click();
    await until(() => !q("avatar-picks").querySelector("button.mini"));
    return { kept, now: S.avatar, dialogs: window.__dialogs,
             ghost: q("a-avatar").querySelectorAll("svg").length };
  )JS");
  EXPECT_EQ(removed["kept"], uploaded["current"]) << "a declined confirmation removes nothing";
  EXPECT_EQ(removed["now"], "ghost");
  EXPECT_EQ(removed["ghost"], 1);
  EXPECT_EQ(removed["dialogs"], Json::array({Json::array({"confirm", "remove your uploaded picture?"}),
                                             Json::array({"confirm", "remove your uploaded picture?"})}));
  // Only the accepted confirmation sends a DELETE.
  EXPECT_EQ(requests_to(*service_, "DELETE", "/api/avatar").size(), 1u);
}

// Connects to the first listed location so that it is stored as the selection and as a recent,
// then signs out from the account view.
TEST_F(PageTest, SignOutForgetsTheSessionAndSelectionButKeepsRecentsAndFields) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json got = page(R"JS(
    const row = document.querySelectorAll("#loc-list .loc")[0];
    row.click();
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled);
    click("side-account");
    click("btn-logout");
    await until(() => visible("view-login"));
    return {
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      city: localStorage.getItem("qv_city"),
      kind: localStorage.getItem("qv_kind"),
      recent: localStorage.getItem("qv_recent"),
      user: q("in-user").value,
      pass: q("in-pass").value,
    };
  )JS");
  EXPECT_EQ(got["shown"], Json::array({"view-login"}));
  // The stored selection keys are removed entirely (getItem gives null), not set to empty strings.
  EXPECT_EQ(got["city"], nullptr);
  EXPECT_EQ(got["kind"], nullptr);
  const auto first = standin::Service::locations()[0];
  // qv_recent holds a JSON array of "city:kind" keys. The check compares text, so the stored
  // string must equal json::write's output character for character.
  EXPECT_EQ(got["recent"], json::write(Json::array({first.city + ":" + first.kind})));
  // The sign-in fields keep what the demo sign-in typed.
  EXPECT_EQ(got["user"], "demo");
  EXPECT_EQ(got["pass"], "demo-password");
  // Sign-out also deletes the session file on disk. The service no longer has a tunnel for demo,
  // and exactly one disconnect request was made.
  EXPECT_FALSE(std::filesystem::exists(home_.session_file()));
  EXPECT_EQ(service_->tunnel_of("demo"), std::nullopt);
  EXPECT_EQ(requests_to(*service_, "POST", "/api/disconnect").size(), 1u) << "the service's tunnel is released";

  // Signing in again: nothing selected, the recent location still there.
  Json again = page(R"JS(
    click("btn-login");
    await until(() => visible("view-app") && document.querySelectorAll("#loc-list .loc").length > 0);
    document.querySelector('.sidetab[data-tab="recents"]').click();
    return { sub: txt("cc-sub"), sel: document.querySelectorAll("#loc-list .loc.sel").length,
             recents: document.querySelectorAll("#loc-list .loc").length };
  )JS");
  // The card shows its placeholder text, because the selection was forgotten.
  EXPECT_EQ(again["sub"], "Pick a location on the left");
  EXPECT_EQ(again["sel"], 0);
  EXPECT_EQ(again["recents"], 1);
}

TEST_F(PageTest, DiagnosticsLogHoldsTheConnectLinesAndShowsOnTheSettingsView) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // The settings view is opened before any connect, so the log holds only its placeholder text.
  Json empty = page(R"JS(
    click("side-settings");
    return { shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
             log: txt("diag-log"), copy: txt("btn-diag-copy") };
  )JS");
  EXPECT_EQ(empty["shown"], Json::array({"view-settings"}));
  EXPECT_EQ(empty["log"], "(no events yet — hit connect to trace)");
  EXPECT_EQ(empty["copy"], "copy log");

  // Index 3 here pairs with the fourth row clicked in the script, so the test relies on the page
  // listing locations in the service's order.
  const auto loc = standin::Service::locations()[3];
  Json got = page(R"JS(
    click("btn-back-settings");
    document.querySelectorAll("#loc-list .loc")[3].click();
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled);
    click("side-settings");
    return txt("diag-log").split("\n");
  )JS");
  // A connect that succeeds writes exactly three lines: start, the API return, and done.
  ASSERT_EQ(got.size(), 3u) << got;
  // Matches a bracketed time of day with hours 00–23 and milliseconds, followed by a space, for
  // example "[13:05:09.042] ".
  const std::string stamp = R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] )";
  const std::string key = loc.city + ":" + loc.kind;
  // regex_match must match the whole line, so nothing may trail the expected text.
  auto matches = [](const Json& line, const std::string& pattern) {
    return std::regex_match(line.get<std::string>(), std::regex(pattern));
  };
  EXPECT_TRUE(matches(got[0], stamp + "connect start " + key)) << got[0];
  // The elapsed time is whole seconds, a dot and one tenth, for example "0.4s".
  EXPECT_TRUE(matches(got[1], stamp + "api_connect returned after [0-9]+\\.[0-9]s profile=" + loc.city + "-" +
                                  loc.kind + " exit=" + loc.exit_ip))
      << got[1];
  EXPECT_TRUE(matches(got[2], stamp + "connect flow done, connected = true")) << got[2];

  // "copy log" puts the lines on the desktop's clipboard.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // "before" is a known starting value, so the wait below can tell when the page's copy has
  // landed.
  gtk_clipboard_set_text(clipboard, "before", -1);
  page(R"JS(click("btn-diag-copy"); return true;)JS");
  std::string copied;
  // The clipboard is read repeatedly while the loop keeps running, until its text changes or
  // hang_deadline passes. A null text counts as empty and is freed with g_free.
  shell::testing::run_loop_until(
      [&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text != nullptr ? text : "";
        g_free(text);
        return copied != "before";
      },
      hang_deadline);
  // The copied text is the three lines joined by "\n", with no newline at the end.
  EXPECT_EQ(copied, got[0].get<std::string>() + "\n" + got[1].get<std::string>() + "\n" + got[2].get<std::string>());

  // The settings view shows new lines as they come; the log keeps the last 200.
  Json capped = page(R"JS(
    for (let i = 0; i < 250; i++) diag("line", i);
    const lines = txt("diag-log").split("\n");
    return { count: lines.length, first: lines[0].replace(/^\[[^\]]*\] /, ""),
             last: lines[lines.length - 1].replace(/^\[[^\]]*\] /, "") };
  )JS");
  EXPECT_EQ(capped["count"], 200);
  EXPECT_EQ(capped["first"], "line 50");
  EXPECT_EQ(capped["last"], "line 249");
}

// The 404 is injected before the page opens, so every request for the owl image fails while the
// other avatars still load.
TEST_F(PageTest, AvatarImageThatFailsToLoadBecomesTheGhost) {
  standin::Fault missing;
  missing.status = 404;
  missing.body = R"({"error": "not found"})";
  service_->inject("/avatars/owl", missing);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // Each place where the owl picture is shown is awaited until its image has gone, since lazy
  // images fail only when they are painted. The sidebar needs the app view shown before its image
  // is loaded at all.
  Json got = page(R"JS(
    click("side-account");
    Array.from(q("avatar-picks").querySelectorAll("button.pick")).find((b) => b.title === "owl").click();
    await until(() => S.avatar === "owl");
    // Images load lazily: the sidebar's only once its view shows.
    await until(() => !q("a-avatar").querySelector("img"));
    const tile = Array.from(q("avatar-picks").querySelectorAll("button.pick")).find((b) => b.title === "owl");
    await until(() => !tile.querySelector("img"));
    show("view-app");
    await until(() => !q("side-avatar").querySelector("img"));
    return { side: q("side-avatar").querySelectorAll("svg").length, big: q("a-avatar").querySelectorAll("svg").length,
             tile: tile.querySelectorAll("svg").length,
             fox: !!Array.from(q("avatar-picks").querySelectorAll("button.pick")).find((b) => b.title === "fox")
                    .querySelector("img[data-avatar-img]") };
  )JS");
  // Each of the three owl spots now holds one ghost svg, while the fox tile still has its marked
  // image.
  EXPECT_EQ(got["side"], 1);
  EXPECT_EQ(got["big"], 1);
  EXPECT_EQ(got["tile"], 1);
  EXPECT_EQ(got["fox"], true) << "only the failing picture is replaced";
}

}  // namespace
}  // namespace qv::test
