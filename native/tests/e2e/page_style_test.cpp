// The real style sheet as the window renders it: the dark theme, the views hidden
// by their class alone, the state looks the script switches, and the card's
// buttons side by side from a 1000 px wide window.
#include "page_fixture.h"

namespace qv::test {
namespace {

// Computed values of a property for the elements a selector finds first.
std::string style_of(const std::string& selector, const std::string& property) {
  // The result is JavaScript source, not a value. Selector and property pass through JSON so they
  // arrive as quoted string literals.
  return "getComputedStyle(document.querySelector(" + json::write(Json(selector)) + ")).getPropertyValue(" +
         json::write(Json(property)) + ")";
}

TEST_F(PageTest, DarkThemeAndStateLooks) {
  ASSERT_NO_FATAL_FAILURE(open());
  struct Case {
    std::string selector;
    std::string property;
    std::string value;
  };
  // Computed values come back as normalised strings, so colours are written in rgb() or rgba()
  // form and lengths in px. Both #view-app and #btn-change start hidden by class alone, while
  // #view-login shows as flex.
  const std::vector<Case> cases = {
      {"body", "background-color", "rgb(22, 20, 28)"},
      {"body", "color", "rgb(255, 255, 255)"},
      {"body", "overflow", "hidden"},
      {"#view-app", "display", "none"},
      {"#view-login", "display", "flex"},
      {".login-wrap", "width", "328px"},
      {".login-logo", "color", "rgb(138, 110, 255)"},
      {"#btn-login", "background-color", "rgb(109, 74, 255)"},
      {"#login-err", "color", "rgb(247, 96, 123)"},
      {"#login-err", "min-height", "16px"},
      {".fld input", "background-color", "rgb(41, 39, 51)"},
      {"#sidebar", "width", "300px"},
      {".sidetab.active", "box-shadow", "rgb(109, 74, 255) 0px -2px 0px 0px inset"},
      {"#banner-title", "color", "rgb(247, 96, 123)"},
      {"#status-gradient", "height", "332px"},
      {"#btn-change", "display", "none"},
      {"#diag-log", "font-size", "11px"},
      {"#diag-log", "max-height", "160px"},
      {".ver", "color", "rgba(255, 255, 255, 0.5)"},
      {"#btn-logout", "margin-top", "16px"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + " " + c.property);
    // Each case runs as its own page call, so a failure names its selector and property through
    // the trace.
    EXPECT_EQ(page("return " + style_of(c.selector, c.property) + ";"), c.value);
  }
}

TEST_F(PageTest, ProtectedStateTurnsTheTitleAndIconGreen) {
  ASSERT_NO_FATAL_FAILURE(open());
  Json got = page(R"JS(
    show("view-app");
    const look = () => ({ title: getComputedStyle(q("banner-title")).color, icon: getComputedStyle(q("banner-ic")).color,
                          band: getComputedStyle(q("status-gradient")).backgroundImage });
    q("banner").className = "status-header connecting";
    q("status-gradient").className = "gradient connecting";
    const settled = () => new Promise((r) => setTimeout(r, 700));  // the band eases over 400 ms
    await settled();
    const connecting = look();
    q("banner").className = "status-header protected";
    q("status-gradient").className = "gradient protected";
    await settled();
    return { connecting, protected: look() };
  )JS");
  EXPECT_EQ(got["connecting"]["title"], "rgb(247, 96, 123)");
  EXPECT_EQ(got["connecting"]["icon"], "rgb(255, 255, 255)");
  // The band's backgroundImage is a whole gradient string, so only the presence of the expected
  // colour stop is checked.
  EXPECT_NE(got["connecting"]["band"].get<std::string>().find("rgba(255, 255, 255, 0.5)"), std::string::npos)
      << got["connecting"]["band"];
  EXPECT_EQ(got["protected"]["title"], "rgb(44, 255, 204)");
  EXPECT_EQ(got["protected"]["icon"], "rgb(44, 255, 204)");
  EXPECT_NE(got["protected"]["band"].get<std::string>().find("rgba(44, 255, 204, 0.5)"), std::string::npos)
      << got["protected"]["band"];
}

TEST_F(PageTest, CardButtonsStandSideBySideFromAThousandPixels) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The same script measures both widths. Unhiding btn-change gives the card two buttons, and the
  // number of space-separated tracks in the computed grid-template-columns gives the column count.
  const std::string columns = R"JS(
    show("view-app");
    q("btn-change").classList.remove("hidden");
    return { width: window.innerWidth,
             columns: getComputedStyle(document.querySelector(".cc-btns")).gridTemplateColumns.split(" ").length };
  )JS";
  Json narrow = page(columns);
  // The window starts narrower than 1000 px, where the buttons stack in one column.
  EXPECT_LT(narrow["width"].get<int>(), 1000);
  EXPECT_EQ(narrow["columns"], 1);
  GtkWindow* window = shell::testing::native_window(*window_);
  ASSERT_NE(window, nullptr);
  // The page's innerWidth follows the native resize asynchronously, so the next call waits for it
  // before measuring again.
  gtk_window_resize(window, 1100, 700);
  ASSERT_EQ(page("await until(() => window.innerWidth >= 1000); return true;"), true);
  Json wide = page(columns);
  EXPECT_EQ(wide["columns"], 2);
}

}  // namespace
}  // namespace qv::test
