// The real page's sign-in: the form signs in and shows the main view, a refused
// password shows the service's own text, and a saved session skips the form at the
// next start.
#include "page_fixture.h"

#include <fstream>
#include <iterator>

namespace qv::test {
namespace {

// The page's markup as the repository holds it.
std::string index_html() {
  // Read in binary so the bytes arrive unchanged. A missing file gives an empty string, and
  // replaced() then fails the test on its first lookup.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/index.html", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the one occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced.
  const auto at = text.find(from);
  // A missing fragment fails the test but hands the text back unchanged, so the test runs on and
  // reports its other expectations.
  EXPECT_NE(at, std::string::npos) << "the markup no longer holds: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(PageTest, StartsOnTheSignInViewWithItsTexts) {
  ASSERT_NO_FATAL_FAILURE(open());
  Json got = page(R"JS(
    await until(() => typeof S !== "undefined");
    const shown = ["view-login", "view-app", "view-settings", "view-account"].filter(visible);
    return {
      shown,
      title: document.title,
      heading: document.querySelector(".login-title").textContent,
      sub: document.querySelector(".login-sub").textContent,
      button: txt("btn-login"),
      err: txt("login-err"),
      errHeight: q("login-err").getBoundingClientRect().height,
      gear: q("side-settings").querySelectorAll("svg.ic").length,
      lock: q("banner-ic").querySelectorAll("svg.ic").length,
      inlineStyles: document.querySelectorAll("[style]").length,
    };
  )JS");
  EXPECT_EQ(got["shown"], Json::array({"view-login"}));
  EXPECT_EQ(got["title"], "Quorbit VPN");
  EXPECT_EQ(got["heading"], "Sign in");
  EXPECT_EQ(got["sub"], "Enter your account details.");
  EXPECT_EQ(got["button"], "Sign in");
  EXPECT_EQ(got["err"], "");
  // The error line keeps 16 px of height even when empty, so a message appearing later does not
  // move the form below it.
  EXPECT_EQ(got["errHeight"], 16) << "the empty error line keeps its height";
  EXPECT_EQ(got["gear"], 1) << "the script puts its own gear into the settings button";
  EXPECT_EQ(got["lock"], 1);
  // No element carries a style attribute at start: every look comes from the style sheet.
  EXPECT_EQ(got["inlineStyles"], 0);
}

TEST_F(PageTest, DemoAccountSignsInAndShowsTheMainView) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  Json got = page(R"JS(
    await until(() => txt("side-user") !== "–");
    return {
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      user: txt("side-user"),
      banner: q("banner").className,
      title: txt("banner-title"),
      toggle: txt("btn-toggle"),
      err: txt("login-err"),
    };
  )JS");
  EXPECT_EQ(got["shown"], Json::array({"view-app"}));
  EXPECT_EQ(got["user"], "Demo") << "the stand-in's display name for the demo account";
  EXPECT_EQ(got["banner"], "status-header unprotected");
  EXPECT_EQ(got["title"], "Unprotected");
  EXPECT_EQ(got["toggle"], "Connect");
  EXPECT_EQ(got["err"], "");
  // A successful sign-in writes the session file under the test home.
  EXPECT_TRUE(std::filesystem::exists(home_.session_file())) << "the session is saved for the next start";
}

TEST_F(PageTest, WrongPasswordShowsTheServiceTextAndKeepsTheForm) {
  ASSERT_NO_FATAL_FAILURE(open());
  Json got = page(R"JS(
    signIn("  demo  ", "not-the-password");
    await until(() => txt("login-err") !== "");
    return {
      err: txt("login-err"),
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      user: q("in-user").value,
      pass: q("in-pass").value,
    };
  )JS");
  EXPECT_EQ(got["err"], "invalid username or password");
  EXPECT_EQ(got["shown"], Json::array({"view-login"}));
  EXPECT_EQ(got["user"], "  demo  ") << "the fields keep what was typed";
  EXPECT_EQ(got["pass"], "not-the-password");
  // The user name went out trimmed, the password exactly as typed.
  bool saw_login = false;
  // Every recorded request to /api/login is checked; saw_login proves at least one was made.
  for (const auto& r : service_->requests()) {
    if (r.path == "/api/login") {
      saw_login = true;
      auto body = json::parse(r.body);
      ASSERT_TRUE(body.has_value()) << r.body;
      EXPECT_EQ((*body)["username"], "demo");
      EXPECT_EQ((*body)["password"], "not-the-password");
    }
  }
  EXPECT_TRUE(saw_login);
  // A refused sign-in saves no session.
  EXPECT_FALSE(std::filesystem::exists(home_.session_file()));
}

TEST_F(PageTest, SavedSessionRestoresAtTheNextStart) {
  // The first run signs in. Its one result joins the side user with any error text, so "Demo"
  // alone means success with an empty error.
  Json first = run_child({R"JS(
    signIn("demo", "demo-password");
    await until(() => visible("view-app") || txt("login-err"));
    return txt("side-user") + txt("login-err");
  )JS"});
  ASSERT_EQ(first, Json::array({"Demo"}));
  // The second run calls no signIn: reaching the main view depends only on the session saved by
  // the first run.
  Json second = run_child({R"JS(
    await until(() => visible("view-app") || txt("login-err") !== "");
    return {
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      user: txt("a-user"),
      rows: document.querySelectorAll(".loc").length,
      typed: q("in-user").value,
    };
  )JS"});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["shown"], Json::array({"view-app"}));
  EXPECT_EQ(second[0]["user"], "demo");
  // The rows on screen must equal every location the service lists, so the view is not shown until
  // the list has arrived.
  EXPECT_EQ(second[0]["rows"], standin::Service::locations().size()) << "the list is fetched before the view shows";
  EXPECT_EQ(second[0]["typed"], "") << "nobody typed: the restore did it";
}

TEST_F(PageTest, RefusedSavedSessionStaysOnTheSignInViewWithoutAMessage) {
  run_child({R"JS(
    signIn("demo", "demo-password");
    await until(() => visible("view-app"));
    return true;
  )JS"});
  // Revoking the tokens turns the saved session into a refused one.
  service_->revoke_all_tokens();
  // Clearing the request log leaves only the second start's requests for the check at the end.
  service_->clear_requests();
  Json got = run_child({R"JS(
    await new Promise((r) => setTimeout(r, 2000));
    return {
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      err: txt("login-err"),
    };
  )JS"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["shown"], Json::array({"view-login"}));
  EXPECT_EQ(got[0]["err"], "");
  // At least one request reached the service, so the view stays on sign-in because the session was
  // refused, not because it was never tried.
  EXPECT_FALSE(service_->requests().empty()) << "the saved session was tried at start";
}

TEST_F(PageTest, MarkupHoldsEveryIdOnceAndNoInlineScriptStyleOrHandler) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::vector<std::string> ids = {
      "view-login", "login-form", "in-user", "in-pass", "login-err", "btn-login", "view-app", "sidebar",
      "in-search", "loc-list", "side-avatar", "side-account", "side-user", "side-settings", "mainpane",
      "status-gradient", "banner", "banner-ic", "banner-title", "banner-sub", "conncard", "cc-flag", "cc-title",
      "cc-sub", "cc-tags", "exit-tag", "btn-toggle", "btn-change", "conn-err", "details", "view-settings",
      "btn-back-settings", "row-account", "diag-log", "btn-diag-copy", "view-account", "btn-back-account",
      "a-user", "a-display", "btn-edit-name", "a-avatar", "avatar-picks", "btn-logout"};
  // idCount below is compared against the same 43, so this list names every element with an id in
  // the page and no more.
  ASSERT_EQ(ids.size(), 43u);
  Json got = page("const ids = " + json::write(Json(ids)) + R"JS(;
    const all = Array.from(document.querySelectorAll("*"));
    return {
      counts: ids.map((id) => all.filter((e) => e.id === id).length),
      idCount: all.filter((e) => e.id).length,
      handlers: all.filter((e) => Array.from(e.attributes).some((a) => a.name.startsWith("on"))).length,
      inlineScripts: Array.from(document.scripts).filter((s) => !s.src).length,
      scripts: Array.from(document.scripts).map((s) => s.getAttribute("src")),
      views: Array.from(document.querySelectorAll("body > section.view")).map((v) => v.id),
      tabs: Array.from(document.querySelectorAll(".sidetab")).map((t) => [t.dataset.tab, t.textContent, t.className]),
    };
  )JS");
  // Each listed id occurs exactly once.
  EXPECT_EQ(got["counts"], Json(std::vector<int>(ids.size(), 1)));
  EXPECT_EQ(got["idCount"], 43);
  // Any attribute whose name starts with "on" is an inline event handler, and none may exist.
  EXPECT_EQ(got["handlers"], 0);
  EXPECT_EQ(got["inlineScripts"], 0);
  EXPECT_EQ(got["scripts"], Json::array({"app.js"}));
  EXPECT_EQ(got["views"], Json::array({"view-login", "view-app", "view-settings", "view-account"}));
  // Exactly two side tabs exist, and only the first starts active.
  EXPECT_EQ(got["tabs"], Json::array({Json::array({"locations", "All countries", "sidetab active"}),
                                      Json::array({"recents", "Recents", "sidetab"})}));

  // The script sets no inline style either, through a whole connection.
  ASSERT_NO_FATAL_FAILURE(sign_in_demo());
  // Picks the fifth location, connects, and waits until the banner says Protected and the toggle
  // is enabled again. It then opens settings and account so every view is painted before styles
  // are counted.
  Json styled = page(R"JS(
    document.querySelectorAll("#loc-list .loc")[4].click();
    click("btn-toggle");
    await until(() => txt("banner-title") === "Protected" && !q("btn-toggle").disabled);
    click("side-settings");
    click("row-account");
    return document.querySelectorAll("[style]").length;
  )JS");
  EXPECT_EQ(styled, 0);
}

TEST_F(PageTest, StartWithoutABridgeEndsOnTheSignInView) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The same files from another host of the page's scheme: the shell gives its
  // bridge to the page's own origin only, so here the script finds none. The
  // markup starts on the main view, so only the script's own start-up can show
  // the sign-in view, and a recorder placed before the script catches anything
  // it leaves uncaught.
  std::string html = index_html();
  // The two view swaps reverse the page's starting views, so a visible sign-in view below can only
  // come from the script hiding the main view.
  html = replaced(html, R"(<section id="view-login" class="view">)", R"(<section id="view-login" class="view hidden">)");
  html = replaced(html, R"(<section id="view-app" class="view hidden">)", R"(<section id="view-app" class="view">)");
  html = replaced(html, R"(<script src="app.js"></script>)",
                  "<script>window.uncaught = [];"
                  "addEventListener('error', (e) => uncaught.push(String(e.message)));"
                  "addEventListener('unhandledrejection', (e) => uncaught.push(String(e.reason)));</script>"
                  R"(<script src="app.js"></script>)");
  // Loads the edited markup under another host of the page's scheme, which gets no bridge.
  shell::testing::load_foreign_html(*window_, html, page_config().scheme + "://elsewhere/index.html");
  // Waits up to 30 seconds for the windows's second completed load and reports the last load error
  // otherwise.
  ASSERT_TRUE(shell::testing::wait_for_loads(*window_, 2, std::chrono::seconds(30)))
      << shell::testing::last_load_error(*window_);
  Json got = page(R"JS(
    await until(() => typeof S !== "undefined" && visible("view-login"), 15000).catch(() => false);
    return {
      bridge: typeof window.qvBridge,
      shown: ["view-login", "view-app", "view-settings", "view-account"].filter(visible),
      uncaught: window.uncaught,
      err: txt("login-err"),
    };
  )JS");
  ASSERT_EQ(got["bridge"], "undefined") << "the page under test must lack the bridge";
  EXPECT_EQ(got["shown"], Json::array({"view-login"}));
  // An empty list means no error event and no unhandled rejection reached the recorder.
  EXPECT_EQ(got["uncaught"], Json::array()) << "a call without a bridge fails as a promise";
  EXPECT_EQ(got["err"], "") << "a failed start-up shows no message";
}

TEST_F(PageTest, GearIsOneSymmetricSixToothedCogInMarkupAndScript) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Draws a path on the 24 x 24 box and samples it on a circle between the cog's
  // roots and its tips: each run of filled samples is one tooth.
  Json got = page("const html = " + json::write(Json(index_html())) + R"JS(;
    const markup = new DOMParser().parseFromString(html, "text/html").querySelector("#side-settings svg path");
    const script = fixedSvg(IC.gear).querySelector("path");
    const shape = (d) => {
      const ns = "http://www.w3.org/2000/svg";
      const svg = document.createElementNS(ns, "svg");
      svg.setAttribute("viewBox", "0 0 24 24");
      svg.setAttribute("width", "24");
      svg.setAttribute("height", "24");
      const path = document.createElementNS(ns, "path");
      path.setAttribute("d", d);
      svg.appendChild(path);
      document.body.appendChild(svg);
      const inside = (x, y) => path.isPointInFill(new DOMPoint(x, y));
      const ring = [];
      for (let i = 0; i < 360; i++) {
        const a = ((i + 0.5) * Math.PI) / 180;
        ring.push(inside(12 + 8.75 * Math.cos(a), 12 + 8.75 * Math.sin(a)));
      }
      const b = path.getBBox();
      const out = {
        teeth: ring.filter((v, i) => v && !ring[(i + 359) % 360]).length,
        centre: [Math.round((b.x + b.width / 2) * 100) / 100, Math.round((b.y + b.height / 2) * 100) / 100],
        mirroredLeftRight: ring.every((v, i) => v === ring[(539 - i) % 360]),
        mirroredTopBottom: ring.every((v, i) => v === ring[359 - i]),
        toothAtTop: ring[269] && ring[270],
        hole: !inside(12, 12),
        body: inside(12, 6.5) && inside(17.5, 12),
      };
      svg.remove();
      return out;
    };
    return { same: markup.getAttribute("d") === script.getAttribute("d"), markup: shape(markup.getAttribute("d")),
             script: shape(script.getAttribute("d")) };
  )JS");
  EXPECT_EQ(got["same"], true) << "the settings button's gear and the script's are one drawing";
  for (const char* which : {"markup", "script"}) {
    SCOPED_TRACE(which);
    const Json& shape = got[which];
    // A tooth is counted at each filled sample whose previous sample, wrapping from 0 to 359, is
    // empty. Six such rising edges mean six separate teeth.
    EXPECT_EQ(shape["teeth"], 6) << shape;
    EXPECT_EQ(shape["centre"], Json::array({12, 12})) << shape;
    // Sample i sits at i+0.5 degrees. A left-right mirror sends angle a to 180−a, which is index
    // 179−i, written (539−i) mod 360 to stay non-negative. A top-bottom mirror sends a to −a,
    // which is index 359−i.
    EXPECT_EQ(shape["mirroredLeftRight"], true) << shape;
    EXPECT_EQ(shape["mirroredTopBottom"], true) << shape;
    // Samples 269 and 270 lie at 269.5 and 270.5 degrees, on either side of straight up, since SVG
    // y grows downward. So a tooth must cover the top.
    EXPECT_EQ(shape["toothAtTop"], true) << shape;
    // body tests two points 5.5 units from the centre, one above and one to the right, which lie
    // between the hole and the sampled ring.
    EXPECT_EQ(shape["hole"], true) << "the cog has its axle hole: " << shape;
    EXPECT_EQ(shape["body"], true) << shape;
  }
}

}  // namespace
}  // namespace qv::test
