// The program `varno` itself with its window on a virtual display, in a
// private network namespace (it binds its fixed ports there): the window
// shows the page, the page takes the watch link's context and starts
// watching, a page link reaches xdg-open, a second start hands its link over,
// and closing the window or choosing the tray's exit item sends
// { "exitClient": true } to the page and ends the program with 0. The
// screenshot stays beside the test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

constexpr int kProgramScreenWidth = 1600;

std::string ProgramWindowReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ProgramWindowScript(const std::string& mode) {
  return std::string("bash '") + PROGRAM_WINDOW_SCRIPT + "' " + mode + " '" + VARNO_PROGRAM +
         "' '" + VARNO_UI_DIR + "' '" + X_WINDOW_CONTROL + "' '" + DESKTOP_TEST_ARTIFACTS + "'";
}

void RequireDesktopTools() {
  for (const char* tool : {"Xvfb", "dbus-run-session", "gdbus", "ffmpeg"})
    ASSERT_TRUE(varno::test::ProgramExists(tool))
        << tool << " is not installed (scripts/setup.sh installs it)";
}

// What the screenshot shows inside the window's 1440 x 900 at the top left:
// the share of the page's own background colours, and the pixels of the
// page's title ("Varno" in the accent colour) in its corner.
struct ProgramWindowFigures {
  double page_share = 0;
  size_t title_pixels = 0;
};

ProgramWindowFigures MeasureProgramWindow(const std::string& rgb) {
  ProgramWindowFigures figures;
  size_t page = 0, inside = 0;
  for (size_t y = 0; y < 900; ++y) {
    for (size_t x = 0; x < 1440; ++x) {
      const size_t i = 3 * (y * kProgramScreenWidth + x);
      if (i + 2 >= rgb.size()) return figures;
      const auto r = static_cast<unsigned char>(rgb[i]);
      const auto g = static_cast<unsigned char>(rgb[i + 1]);
      const auto b = static_cast<unsigned char>(rgb[i + 2]);
      ++inside;
      if ((r == 0xf4 && g == 0xf3 && b == 0xf8) || (r == 0xff && g == 0xff && b == 0xff)) ++page;
      if (y < 80 && x < 200 && r == 0x6a && g == 0x3d && b == 0xe8) ++figures.title_pixels;
    }
  }
  figures.page_share = static_cast<double>(page) / static_cast<double>(inside);
  return figures;
}

TEST(ProgramWindowTest, ShowsThePageOpensLinksTakesHandOffAndClosesWithExitClient) {
  RequireDesktopTools();
  varno::test::RunInPrivateNetwork(
      [] {
        const auto run = varno::test::RunCommand(ProgramWindowScript("close"));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("PASSED"), std::string::npos) << run.output;

        const std::string screenshot = std::string(DESKTOP_TEST_ARTIFACTS) + "/program_window.png";
        varno::test::TempDir dir("program-window");
        const auto raw =
            varno::test::RunCommand("ffmpeg -v error -y -i '" + screenshot +
                                    "' -f rawvideo -pix_fmt rgb24 '" + dir.file("shot.rgb") + "'");
        ASSERT_EQ(raw.exitCode, 0) << raw.output;
        const auto figures = MeasureProgramWindow(ProgramWindowReadFile(dir.file("shot.rgb")));
        EXPECT_GT(figures.page_share, 0.5) << "screenshot: " << screenshot;
        EXPECT_GT(figures.title_pixels, 50u) << "screenshot: " << screenshot;
      },
      400);
}

TEST(ProgramWindowTest, TheTrayExitItemEndsTheProgramWithExitClient) {
  RequireDesktopTools();
  varno::test::RunInPrivateNetwork(
      [] {
        const auto run = varno::test::RunCommand(ProgramWindowScript("tray"));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("PASSED"), std::string::npos) << run.output;
      },
      400);
}

}  // namespace
