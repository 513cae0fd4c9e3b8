// The screens the real agent programs printed, as the reader tests replay
// them: testing/fake-agents/fixtures/screens/<program>/<case>/NN-step.ansi,
// the raw bytes in the order printed, and `probes`, the words and frame
// rows the transcript probes write into every screen.
//
// Header-only for the adapters' tests; every function reads files and
// throws (or fails the test) on a case that is not there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/pty/screen.h"

namespace kelvo::adapters::captured {

namespace fs = std::filesystem;

inline const fs::path& screens() {
  static const fs::path root = fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "fixtures" / "screens";
  return root;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A case's segments in the order the program printed them.
inline std::vector<fs::path> segments(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".ansi") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Feeds one captured segment to `screen` and gives what it shows then (with
// the backgrounds when `backgrounds` says so, as a reader asks for them); a
// terminal resized right after that segment (`NN-step.size`: "COLS ROWS")
// gets that size before the next one.
inline pty::ScreenShot play(pty::Screen& screen, const fs::path& segment,
                            pty::Backgrounds backgrounds = pty::Backgrounds::skip) {
  screen.feed(slurp(segment));
  pty::ScreenShot shot = screen.shot(backgrounds);
  fs::path size = segment;
  size.replace_extension(".size");
  if (fs::exists(size)) {
    std::istringstream in(slurp(size));
    int cols = 0, rows = 0;
    in >> cols >> rows;
    screen.resize(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
  }
  return shot;
}

// The screen once the segments of `folder` (under `screens()`, or a whole
// path) up to the first whose name starts with `segment` ("03", "03-",
// "03-ending") were printed; a test failure and the last screen when there
// is none.
inline pty::ScreenShot screen_at(const fs::path& folder, std::string_view segment) {
  pty::Screen screen(120, 36);
  for (const fs::path& p : segments(screens() / folder)) {
    pty::ScreenShot shot = play(screen, p);
    if (p.filename().string().starts_with(segment)) return shot;
  }
  ADD_FAILURE() << "no segment " << segment << " in " << folder;
  return screen.shot();
}

// The screen partway through a case: the segments before the one whose
// name starts with `segment`, then that one's first `reads` reads as its
// `.timing` counts them (the frames the program drew between two cuts).
inline pty::ScreenShot screen_after_reads(const fs::path& folder, std::string_view segment, int reads) {
  pty::Screen screen(120, 36);
  for (const fs::path& p : segments(screens() / folder)) {
    if (!p.filename().string().starts_with(segment)) {
      play(screen, p);
      continue;
    }
    const std::string bytes = slurp(p);
    fs::path timing = p;
    timing.replace_extension(".timing");
    std::istringstream in(slurp(timing));
    std::size_t at = 0;
    long delay = 0, count = 0;
    for (int read = 0; read < reads && in >> delay >> count; ++read) {
      at = std::min(bytes.size(), at + static_cast<std::size_t>(count));
    }
    screen.feed(bytes.substr(0, at));
    return screen.shot();
  }
  ADD_FAILURE() << "no segment " << segment << " in " << folder;
  return screen.shot();
}

// Every screen of a case as the program drew it: `seen` is called after
// each read of each segment as its `.timing` counts them (a segment without
// one as a single read), with the segment's name ("03-quit"), the screen
// then and the read's delay in milliseconds after the one before.
template <typename Seen>
void each_read(const fs::path& folder, Seen&& seen) {
  pty::Screen screen(120, 36);
  for (const fs::path& p : segments(screens() / folder)) {
    const std::string bytes = slurp(p);
    fs::path timing = p;
    timing.replace_extension(".timing");
    std::istringstream in(fs::exists(timing) ? slurp(timing) : std::to_string(0) + " " + std::to_string(bytes.size()));
    std::size_t at = 0;
    long delay = 0, count = 0;
    while (at < bytes.size() && in >> delay >> count) {
      const std::size_t n = std::min(bytes.size() - at, static_cast<std::size_t>(count));
      screen.feed(bytes.substr(at, n));
      at += n;
      seen(p.stem().string(), screen.shot(), delay);
    }
    if (at < bytes.size()) {
      screen.feed(bytes.substr(at));
      seen(p.stem().string(), screen.shot(), 0L);
    }
  }
}

// The lines of `probes`: state words and (after "landmark: ") rows of a
// program's frame; comments ("#") and section heads ("[program]") left out.
inline std::vector<std::string> probe_lines() {
  static constexpr std::string_view kLandmark = "landmark: ";
  std::vector<std::string> probes;
  std::istringstream in(slurp(screens() / "probes"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#') || line.starts_with('[')) continue;
    if (line.starts_with(kLandmark)) line.erase(0, kLandmark.size());
    probes.push_back(line);
  }
  return probes;
}

}  // namespace kelvo::adapters::captured
