// What an agent's rendered screen says it is doing: working, waiting at its
// prompt, asking the user something, or showing an error; read by the
// agent's adapter from the rows a terminal shows (`pty::ScreenShot`).
//
// Each adapter knows its own program's screens (`AgentAdapter::read_screen`);
// an adapter that knows none, or a screen it does not recognise, gives
// `unknown`, and the session is then judged as before (hooks, or quiet
// time). Pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pty/screen.h"

namespace kelvo::adapters {

enum class ScreenState {
  unknown,   // nothing the adapter recognises
  loading,   // the program's start screen, before its prompt: keys typed now are lost
  working,   // the agent's working indicator is drawn
  prompt,    // its idle prompt, with no working indicator: it waits for the user
  question,  // a dialog asks the user (trust, sign-in, a choice)
  error,     // an error banner ended its last turn, and it waits at its prompt
};

enum class QuestionKind { trust, sign_in, other };

// Where a program starts over in a new process (Gemini once its folder is
// trusted), what a screen says of it, where the reader can tell.
enum class Restart {
  none,      // nothing of a restart
  quitting,  // the process that drew it says it quits for another
  gone,      // that process is gone, or the one started in its place draws
};

// What the program's input box holds, where its reader can tell.
enum class BoxState {
  unknown,  // no box found, or a reader that does not say
  empty,    // only its placeholder or hint, or nothing
  holds,    // text the user (or the core) typed, not yet sent
};

struct ScreenReading {
  ScreenState state = ScreenState::unknown;
  QuestionKind question = QuestionKind::other;  // for `question`
  // For `question`: what tells this dialog from another (its title); the
  // same dialog drawn again, say with another option selected, gives the
  // same text. For `error`: the banner's words, as the user reads them.
  std::string what;
  // For `prompt` and `working`: the input box, and for `holds` its text as
  // drawn (rows joined by line ends, trimmed).
  BoxState box = BoxState::unknown;
  std::string box_text;
  // For `question`: the dialog's own words (its rows on screen, joined by
  // single spaces), which tell a dialog drawn anew under the same title
  // from the one still standing: Codex asks for each command under one
  // title, with the command in its rows. Nothing outside the dialog counts
  // (a line the program draws beside it, a spinner, a key echoed).
  std::string dialog;
  // For `error`, where the reader can tell: the words of the user's message
  // the banner stands under. The same words under another message are
  // another turn's failure, not the last one still standing. For
  // `working`, likewise, the message whose turn is at work: work under
  // another message is another turn's.
  std::string under;
  // For `prompt`, where the reader can tell (unset where it cannot): the
  // words that mark the last turn the conversation shows ended (its end's
  // row and the rows right above it), empty when it shows none. A message
  // the program took but has not begun drawing the turn of leaves them as
  // they were; a turn over draws its own.
  std::optional<std::string> last_turn;
  // For `prompt`, where the reader can tell: the last turn the
  // conversation shows was stopped by the user, as the program marks it
  // under the turn (an interrupt, a dialog declined by any of its keys).
  bool turn_stopped = false;
  // For `question`, where the reader can tell: the option chosen declines
  // it (Enter on its "No" says no, as the program's cancel key does).
  bool declining = false;
  // Where the reader can tell, what the screen says of a restart. A
  // process that said it quits may draw its prompt once more on its way
  // out: that prompt reads no keys, and is no prompt until the screen
  // showed the process `gone` (ProgramEvents holds it so).
  Restart restart = Restart::none;

  bool operator==(const ScreenReading&) const = default;
};

// What the attention notice of a question says.
std::string_view question_notice(QuestionKind kind);

// ---- Helpers for the adapters' readers ----------------------------------------

// The screen's rows, each with its leading and trailing white space removed.
std::vector<std::string_view> trimmed_rows(const pty::ScreenShot& shot);
// The index of the last row that contains `text`, or -1.
int last_row_with(const pty::ScreenShot& shot, std::string_view text);
// Whether any row contains `text`.
bool shows(const pty::ScreenShot& shot, std::string_view text);
// The screen's words joined by single spaces, so that a phrase wrapped over
// two rows still reads as one.
std::string screen_words(const pty::ScreenShot& shot);
// The words of rows [first, last), joined by single spaces.
std::string words_of_rows(const pty::ScreenShot& shot, int first, int last);

// The index of the last row whose trimmed text starts with `prefix` at or
// above row `from` (the last row when negative), or -1.
int last_row_starting(const std::vector<std::string_view>& rows, std::string_view prefix, int from = -1);
// The error a program left on the screen it exited with (read only for a
// non-zero exit): the last row of what it printed last that names an error
// (a word such as "error", "TypeError", "fatal", "failed", "unable",
// "invalid", "denied", "refused", "panic", or "not found"; a count of none,
// "0 errors", "0 failed", names none), else the last row it printed; the
// "at ..." rows of a stack trace are never that last row. What it printed
// last: the rows below row `after_row` (its last prompt, with the box's
// footer) when that is given, else its last four rows that hold text (the
// "at ..." rows not counted). Earlier rows are its transcript, which holds
// such words in ordinary work ("fixed the error in the parser"). Nothing
// (`unknown`) when it printed nothing there.
ScreenReading exit_error_from_rows(const pty::ScreenShot& shot, int after_row = -1);

// A question when one of `sign_in` (first) or `trust` occurs in the screen's
// words, with that text as what tells it apart and the screen's words as
// its dialog's (no frame tells its rows); nothing (`unknown`) else.
ScreenReading question_from_patterns(const pty::ScreenShot& shot, const std::vector<std::string>& sign_in,
                                     const std::vector<std::string>& trust);

}  // namespace kelvo::adapters
