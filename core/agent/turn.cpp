#include "core/agent/turn.h"

#include <algorithm>
#include <utility>

namespace kelvo::agent {

using adapters::QuestionKind;
using adapters::ScreenState;
using sessions::Signal;
using Kind = TurnAction::Kind;
using Actions = std::vector<TurnAction>;

namespace {

TurnAction act(Kind kind, bool if_changed = false) { return TurnAction{.kind = kind, .if_changed = if_changed}; }
TurnAction observe(Signal signal, std::optional<std::string> text = std::nullopt) {
  return TurnAction{.kind = Kind::observe, .signal = signal, .text = std::move(text)};
}
TurnAction report(Signal signal, std::optional<std::string> text = std::nullopt) {
  return TurnAction{.kind = Kind::report, .signal = signal, .text = std::move(text)};
}

bool stop_key(std::string_view keys) { return keys == "\x1b" || keys.find('\x03') != std::string_view::npos; }

// A message went in: its turn is this run's, and its failure news.
void message_in(TurnState& s) {
  s.hook_ended.reset();
  s.asked = true;
  s.failure_told = false;
  s.banner_told = false;
  s.run_has_turn = true;
}

// The turn under way is to end stopped, and reports no end. Most programs
// give the messages queued behind it back to the box; one that runs them
// keeps them queued.
void arm_stop(TurnState& s, const TurnTraits& traits, TurnClock::time_point at) {
  s.stop = true;
  s.stop_at = at;
  if (!traits.stop_runs_queued) s.queued = 0;
}

// A message went in after the user stopped the turn under way, before a
// look saw the stop drawn: the program reports no end for a stopped turn
// (whether or not it answered some), so the ends its prompts owe are the
// new message's alone.
void stop_owes_nothing(TurnState& s) {
  if (s.stop && s.owed > 0) s.owed = 0;
}

// The turn under way ended: nothing of it is pending any more.
void turn_over(TurnState& s) {
  s.phase = TurnPhase::idle;
  s.words_awaited.reset();
  s.in_turn = false;
  s.prompt_held = false;
  s.retyped = 0;
  s.turn_at_send.reset();
  s.sent_command = false;
  s.queued = 0;
  s.stop = false;
  s.stop_presses = 0;
}

// Tells a failure with the plain words, once: the screen's banner had
// none, and no hook gave them. The hook's, should they come after all,
// are the session's error then, with no second notice.
void tell_wordless(TurnState& s, Actions& out) {
  s.words_awaited.reset();
  if (std::exchange(s.failure_told, true)) return;
  s.banner_told = true;
  out.push_back(observe(Signal::ScreenError, std::string(kTurnFailed)));
  TurnAction failed = act(Kind::failed);
  failed.text = std::string(kTurnFailed);
  out.push_back(std::move(failed));
}

// A failure awaiting the hook's words, which did not come before the
// turn's end: told with the plain ones.
void end_wordless(TurnState& s, Actions& out) {
  if (s.words_awaited) tell_wordless(s, out);
}

// Tells the banner read last, which stood still since (or gave way).
void settle_banner(TurnState& s, const TurnTraits& traits, TurnClock::time_point at, Actions& out) {
  const adapters::ScreenReading reading = std::move(*s.banner);
  s.banner.reset();
  const bool asked = std::exchange(s.asked, false);
  if (s.phase == TurnPhase::failing) s.phase = TurnPhase::idle;
  if (!s.run_has_turn) {
    // Standing before any message of this run (a resumed conversation's,
    // or one drawn again as the program loads): the agent waits, with
    // nothing new to tell.
    s.told_error = reading.what;
    s.told_under = reading.under;
    if (s.before_banner != ScreenState::error) out.push_back(observe(Signal::ScreenPrompt));
    return;
  }
  if ((s.before_banner == ScreenState::error || !reading.under.empty()) && reading.what == s.told_error &&
      reading.under == s.told_under) {
    // The banner read before, still standing when a message went in (Codex
    // draws the message below it a moment later): nothing new. Under the
    // new message, the same words are that message's failure. Where the
    // reader says which message a banner stands under, the one told under
    // that message is old whatever was read between (Gemini's command menu
    // over its box reads as nothing known).
    s.asked = asked;
    return;
  }
  if (!s.worked && !asked && !s.told_error.empty()) {
    // The banner already told, or drawn again in part (a redraw that cut
    // it): nothing new. Drawn whole after a part was told, it is the
    // session's message, still without a second notice.
    if (s.told_error.starts_with(reading.what)) return;
    if (reading.what.starts_with(s.told_error)) {
      s.told_error = reading.what;
      s.told_under = reading.under;
      out.push_back(observe(Signal::ScreenError, reading.what));
      return;
    }
  }
  s.told_error = reading.what;
  s.told_under = reading.under;
  s.worked = false;
  if (reading.what.empty()) {
    // A banner without words the reader knows (a version drawing its
    // failure anew, only the box's hint left): never told as "". The
    // hook's words, where it gives them, are the failure's; they may have
    // come already.
    if (s.failure_told) return;
    if (traits.failure_hooks) {
      s.words_awaited = at;
      out.push_back(observe(Signal::ScreenPrompt));
      return;
    }
    tell_wordless(s, out);
    return;
  }
  s.words_awaited.reset();
  out.push_back(observe(Signal::ScreenError, reading.what));
  if (!std::exchange(s.failure_told, true)) {
    s.banner_told = true;
    TurnAction failed = act(Kind::failed, true);
    failed.text = reading.what;
    out.push_back(std::move(failed));
  }
}

// Whether `r` is the banner told last, still standing under the message it
// was told under (the reader says which): the program's prompt with the
// last turn's failure above it, no failure of a new turn. (A reader that
// does not say which message a banner stands under cannot tell it from the
// same failure again.)
bool old_banner(const TurnState& s, const adapters::ScreenReading& r) {
  return r.state == ScreenState::error && !r.under.empty() && r.under == s.told_under && r.what == s.told_error;
}

// The prompt after a message stood for the quiet time without work shown.
// Whether the message sent still stands in the program's box.
// (The last turn's banner may still stand above the box: the message in it
// is no turn yet.)
bool left_in_box(const TurnState& s) {
  return (s.last.state == ScreenState::prompt || s.last.state == ScreenState::error) &&
         s.last.box == adapters::BoxState::holds;
}

// When the prompt after a message is taken as that message's end (or as
// the message left in the box): a box seen holding it needs less than the
// quiet time to tell, the program draws its work at once once it took it.
TurnClock::time_point sent_deadline(const TurnState& s, const TurnTraits& traits) {
  if (taken_not_begun(s)) return s.since + kTurnStartWait;
  const TurnClock::time_point from = std::max(s.changed_at, s.since);
  if (!left_in_box(s)) return from + traits.quiet;
  return from + (s.retyped == 0 ? TurnClock::duration(kTurnEndSettle) : TurnClock::duration(kSubmittedAgainWait));
}

// The submit keys once more for the message still in the box.
TurnAction submit_again(const TurnState& s, const TurnTraits& traits) {
  TurnAction keys = act(Kind::type_keys);
  keys.text = submit_standing(s.last.box_text, traits.submit_keys);
  return keys;
}

// Whether the box the last look saw holds the message sent at work.
bool at_work_in_box(const TurnState& s) {
  return s.at_work && s.last.box == adapters::BoxState::holds && same_box_text(s.last.box_text, *s.at_work);
}

// Follows `text`, sent while the turn works (since `since`), until a look
// shows the program took it (`at_work`).
void await_at_work(TurnState& s, std::string text, TurnClock::time_point since) {
  s.at_work = std::move(text);
  s.at_work_since = since;
  s.at_work_retyped = false;
  s.at_work_seen = at_work_in_box(s);
}

// A message sent while the turn worked still stands in the box a settle
// after it went in (the program took its Enter as a new line, or lost it
// in a redraw): its submit keys once more. Should those not take it
// either, it waits for the prompt.
void at_work_again(TurnState& s, const TurnTraits& traits, TurnClock::time_point at, Actions& out) {
  if (!at_work_in_box(s) || s.at_work_retyped || at < s.at_work_since + kTurnEndSettle) return;
  s.at_work_retyped = true;
  s.at_work_since = at;
  out.push_back(submit_again(s, traits));
}

// The prompt after a message stood without work shown.
void sent_over(TurnState& s, const TurnTraits& traits, Actions& out, TurnClock::time_point at) {
  if (taken_not_begun(s)) {
    // Taken long ago, and nothing of its turn ever drawn: the user is told,
    // not left with a session at work on nothing.
    turn_over(s);
    out.push_back(observe(Signal::ScreenError, std::string(kTurnNotStarted)));
    if (!std::exchange(s.failure_told, true)) {
      TurnAction failed = act(Kind::failed);
      failed.text = std::string(kTurnNotStarted);
      out.push_back(std::move(failed));
    }
    return;
  }
  if (left_in_box(s)) {
    // The message still stands in the box: the program did not take it.
    if (s.retyped == 0) {
      ++s.retyped;
      s.changed_at = at;  // its time starts again
      out.push_back(submit_again(s, traits));
      return;
    }
    turn_over(s);
    out.push_back(observe(Signal::ScreenError, std::string(kMessageNotTaken)));
    if (!std::exchange(s.failure_told, true)) {
      TurnAction failed = act(Kind::failed);
      failed.text = std::string(kMessageNotTaken);
      out.push_back(std::move(failed));
    }
    return;
  }
  const bool stopped = s.stop;
  turn_over(s);
  // (The session may never have read as working: the end is told whether
  // or not the status changes.)
  if (!traits.hooks && !stopped) {
    // A turn that finished: the error of the one before is no longer the
    // session's, even where the session never read as working in between.
    out.push_back(observe(Signal::TurnFinished));
    out.push_back(act(Kind::finished));
  } else {
    out.push_back(observe(Signal::ScreenPrompt));
    out.push_back(act(Kind::quiet_checkpoint, true));
  }
}

Actions on_look(TurnState& s, const TurnTraits& traits, const turn_event::Look& e) {
  Actions out;
  const adapters::ScreenReading& r = e.reading;
  if (e.changed) s.changed_at = e.at;
  const ScreenState before = s.last.state;
  const std::string dialog_before = std::move(s.last.dialog);
  // Text typed under a banner (a message, or a command such as "/exit"
  // whose menu Codex draws between the banner and the box) can make the
  // screen read as the prompt: the banner still stands above it, and seen
  // again after the send it is no news.
  const ScreenState above_before = s.above_box;
  if (r.state != ScreenState::prompt || r.box != adapters::BoxState::holds) s.above_box = r.state;
  s.last = r;
  if (r.last_turn) s.turn_drawn = r.last_turn;
  if (s.stop && r.state == ScreenState::working &&
      e.at - s.stop_at >= (traits.stop_presses > 1 ? kStopsShown : kStopShown)) {
    // Still at work well after the key: the program did not stop.
    s.stop = false;
    s.stop_presses = 0;
  }
  if (s.banner && r.state != ScreenState::error) {
    // The banner gave way before it stood still: told as it was, unless the
    // turn went on working.
    if (r.state == ScreenState::working) {
      s.banner.reset();
    } else {
      settle_banner(s, traits, e.at, out);
    }
  }
  if (r.state != ScreenState::question) {
    s.told_dialog.clear();
    s.dialog_answered = false;
  }
  if (r.state != ScreenState::working) s.ended_at_work.reset();
  if (s.left && (r.state == ScreenState::prompt || r.state == ScreenState::working) &&
      r.box != adapters::BoxState::unknown) {
    // The dialog is gone and the box shows again: the text the core typed
    // before the dialog came up would go out with the user's next words.
    // Anything else in it is the user's own, left alone.
    std::string text = *std::exchange(s.left, std::nullopt);
    if (r.box == adapters::BoxState::holds && same_box_text(r.box_text, text)) {
      TurnAction clear = act(Kind::clear_box);
      clear.text = std::move(text);
      out.push_back(std::move(clear));
    }
  }
  if (s.at_work && r.box != adapters::BoxState::unknown &&
      (r.state == ScreenState::prompt || r.state == ScreenState::working || r.state == ScreenState::error)) {
    if (at_work_in_box(s)) {
      s.at_work_seen = true;
    } else if (s.at_work_seen) {
      // The box no longer holds the message sent at work: the program took
      // it. (Empty before it ever showed it, the program had not read the
      // keys yet: a busy one draws its frame before it reads them.)
      s.at_work.reset();
    }
  }
  switch (r.state) {
    case ScreenState::working:
      if (s.phase == TurnPhase::sent && s.at_prompt && !s.at_work && !traits.hooks &&
          r.box == adapters::BoxState::holds && same_box_text(r.box_text, *s.at_prompt)) {
        // The message typed at the prompt while the program, busy with the
        // one before, had not drawn its work yet stands in the box under
        // that work (Gemini took its Enter as a new line): it is a message
        // sent at work, followed as one, never left there untold.
        await_at_work(s, *std::exchange(s.at_prompt, std::nullopt), s.since);
        ++s.queued;
      }
      at_work_again(s, traits, e.at, out);
      // The turn a hook ended, still drawn: no work of a new turn.
      // Without reported prompts, only a moment after the stop: no
      // prompt tells when the next turn begins.
      if (s.ended_at_work && s.phase == TurnPhase::idle && (s.owed >= 0 || e.at - *s.ended_at_work < kEndShown)) {
        return out;
      }
      // Nor is work drawn a moment after a stop with no message since,
      // where prompts are reported: the screen lags the hooks, or Claude
      // draws its spinner again while its Stop hook runs, after a frame
      // without it.
      if (s.hook_ended && s.phase == TurnPhase::idle && e.at < *s.hook_ended + kTurnEndSettle) return out;
      s.words_awaited.reset();  // the banner was no end
      s.active = false;
      s.worked = true;
      s.in_turn = true;
      s.run_has_turn = true;
      s.prompt_held = false;
      s.retyped = 0;
      s.phase = TurnPhase::working;
      out.push_back(observe(Signal::ScreenWorking));
      return out;
    case ScreenState::prompt: {
      s.active = false;
      if (s.phase == TurnPhase::sent) {
        // The program draws the message in its box a moment before it
        // works on it: no turn has ended yet. A prompt that stands for the
        // quiet time is taken after all (`Tick`).
        s.prompt_held = true;
        // Taken, with nothing of its turn drawn yet: the session works.
        // So does one taken whose answer is drawn under the prompt with no
        // working row (Gemini 0.53.0, its retry cut short by a stop, streams
        // the next message's answer so): the screen changing, the box empty.
        // (A command may change the screen and be no turn at all; where hooks
        // report the turns, they tell it.)
        if (taken_not_begun(s) ||
            (e.changed && r.box == adapters::BoxState::empty && !s.stop && !s.sent_command && !traits.hooks)) {
          out.push_back(observe(Signal::ScreenWorking));
        }
        return out;
      }
      if (at_work_in_box(s)) {
        // The message sent while the turn worked stands in the box at the
        // prompt, never taken: it goes now, as a turn of its own (the
        // program's queue would have run it so). The turn before, ended or
        // stopped, tells nothing of its own: the session works on.
        const int queued = s.queued;
        turn_over(s);
        if (s.owed > 0) s.owed = 0;
        s.queued = std::max(0, queued - 1);
        s.at_prompt = std::move(s.at_work);
        s.at_work.reset();
        s.phase = TurnPhase::sent;
        s.since = e.at;
        s.prompt_held = true;
        out.push_back(submit_again(s, traits));
        return out;
      }
      if (s.stop && (s.in_turn || s.phase != TurnPhase::idle)) {
        // The turn the user stopped: nothing told, and no end is owed.
        const int queued = s.queued;
        turn_over(s);
        if (s.owed > 0) s.owed = 0;
        if (queued > 0 && r.box != adapters::BoxState::holds) {
          // The program runs the message queued behind it as a turn of its
          // own, at once (its work may be over before a look sees it): the
          // session works on, and that turn is told as a message sent at
          // the prompt is. (A message back in the box was not run.)
          s.queued = queued - 1;
          s.phase = TurnPhase::sent;
          s.at_prompt.reset();  // taken from the program's queue
          s.since = e.at;
          s.prompt_held = true;
          return out;
        }
        out.push_back(observe(Signal::ScreenPrompt));
        out.push_back(act(Kind::quiet_checkpoint, true));
        return out;
      }
      if (s.phase == TurnPhase::ending || s.phase == TurnPhase::held) return out;  // told once it stands
      // Read when the screen comes to the prompt from something else: a
      // hook's word that the agent works stands while the screen has not
      // drawn the work yet.
      if (before == ScreenState::prompt) return out;
      if (s.in_turn && !traits.hooks) {
        s.phase = TurnPhase::ending;
        s.since = e.at;
        return out;
      }
      if (traits.hooks && s.queued > 0 && s.in_turn) {
        // Between a turn and the queued message's: the hook tells the end.
        return out;
      }
      if (traits.hooks && s.owed > 0 && s.in_turn) {
        // Claude draws its answer a moment without its working line before
        // it runs its Stop hook (and draws the work again while it does):
        // the hook tells the end. A prompt that stands the quiet time
        // without it is the end all the same (`Tick`).
        return out;
      }
      const bool worked = std::exchange(s.in_turn, false);
      s.phase = TurnPhase::idle;
      s.stop = false;
      // The prompt a loading program comes to while the core holds a
      // message for it: the message is typed next, and the session reads
      // idle for nothing in between. Told if the message is given up.
      if (s.message_held) return out;
      out.push_back(observe(Signal::ScreenPrompt));
      // Hooks tell their turns' ends; a prompt with no turn before it (a
      // start, a resume) tells nothing either.
      (void)worked;
      if (!traits.hooks) out.push_back(act(Kind::quiet_checkpoint, true));
      return out;
    }
    case ScreenState::question: {
      s.active = false;
      s.prompt_held = false;
      s.phase = TurnPhase::asking;
      // The same dialog, still drawn (a key moved its selection, or the
      // answer is on its way while the program redraws or spins beside
      // it): the user was told; the session still waits. Once Enter
      // answered it, one of the same title is another when its own words
      // differ (Codex asks for each command under one title, with no look
      // at the work between).
      const bool told = r.what == s.told_dialog && (!s.dialog_answered || r.dialog == dialog_before);
      if (!told) s.dialog_answered = false;
      s.told_dialog = r.what;
      out.push_back(observe(Signal::Question));
      if (!told) {
        TurnAction notice = act(Kind::question);
        notice.question = r.question;
        out.push_back(std::move(notice));
      }
      return out;
    }
    case ScreenState::error:
      s.active = false;
      if (s.phase == TurnPhase::sent && (r.box == adapters::BoxState::holds || old_banner(s, r))) {
        // The message sent still stands in the box, under the banner of a
        // turn before: no failure of its own, and not taken yet, as at
        // the prompt. Or the box emptied under that banner: Gemini took
        // the message a moment before it draws it and its work (a turn
        // over before a look saw it shows its answer next).
        s.prompt_held = true;
        return out;
      }
      s.in_turn = false;
      s.prompt_held = false;
      s.stop = false;
      s.phase = TurnPhase::failing;
      // Told once it stands still: the banner may still be drawing.
      if (!s.banner) {
        s.before_banner = above_before;
        s.banner = r;
      } else if (!s.banner->what.starts_with(r.what) || s.banner->under != r.under) {
        // Drawn further: the longer banner is the one told. A redraw that
        // cut it keeps the whole. One under another message is another.
        s.banner = r;
      }
      return out;
    case ScreenState::loading:
      s.active = false;
      return out;
    case ScreenState::unknown:
      break;
  }
  if (traits.heuristics && e.changed && !s.active) {
    // Judged by quiet time: a change of what the screen shows is work.
    s.active = true;
    // Not a command's, where the program has a reader of its own: what it
    // draws for one that its reader does not know (its goodbye as it exits)
    // is no turn. The quiet time still tells the session idle, should it
    // read running.
    if (s.phase == TurnPhase::sent && s.sent_command && traits.knows_prompt) return out;
    out.push_back(observe(Signal::Output));
  }
  return out;
}

// A turn whose prompt reported by a hook is owed its Stop, at the prompt.
bool prompt_before_stop(const TurnState& s, const TurnTraits& traits) {
  return traits.hooks && s.owed > 0 && s.in_turn && s.phase == TurnPhase::working &&
         s.last.state == ScreenState::prompt;
}

Actions on_tick(TurnState& s, const TurnTraits& traits, const turn_event::Tick& e) {
  Actions out;
  if (prompt_before_stop(s, traits) && e.at >= s.changed_at + traits.quiet) {
    s.phase = TurnPhase::idle;
    s.in_turn = false;
    s.stop = false;
    out.push_back(observe(Signal::ScreenPrompt));
  }
  if (s.banner && e.at >= s.changed_at + kBannerSettle) settle_banner(s, traits, e.at, out);
  if (s.last.state == ScreenState::working) at_work_again(s, traits, e.at, out);
  if (s.words_awaited && e.at >= *s.words_awaited + kFailureWordsWait) tell_wordless(s, out);
  if (s.phase == TurnPhase::sent && s.prompt_held && e.at >= sent_deadline(s, traits)) {
    if (s.last.state == ScreenState::prompt || left_in_box(s) || old_banner(s, s.last)) {
      // The program given a message never showed work, and stands at its
      // prompt: the turn was over before a look saw it, or it never began.
      sent_over(s, traits, out, e.at);
    } else {
      s.prompt_held = false;
      s.phase = TurnPhase::idle;
      s.in_turn = false;
    }
  }
  if ((s.phase == TurnPhase::ending || s.phase == TurnPhase::held) && s.last.state == ScreenState::prompt &&
      e.at >= std::max(s.changed_at, s.since) + kTurnEndSettle) {
    const bool stopped = s.stop;
    turn_over(s);
    out.push_back(observe(Signal::ScreenPrompt));
    out.push_back(act(stopped ? Kind::quiet_checkpoint : Kind::finished, true));
  }
  if (traits.heuristics && s.active && e.at >= s.changed_at + traits.quiet) {
    s.active = false;
    if (s.last.state == ScreenState::unknown && traits.knows_prompt && !s.unrecognised_logged) {
      s.unrecognised_logged = true;
      out.push_back(act(Kind::log_unrecognised));
    }
    out.push_back(observe(e.prompt_shown ? Signal::QuietAsking : Signal::Quiet));
    out.push_back(act(Kind::quiet_checkpoint, true));
  }
  return out;
}

Actions on_keys(TurnState& s, const TurnTraits& traits, const turn_event::Keys& e) {
  if (e.keys.find('\r') != std::string::npos) {
    message_in(s);
    // A message typed in the terminal: the work drawn next is its turn's.
    s.ended_at_work.reset();
    // (An Enter that sends a message typed into the box under the dialog
    // answers nothing: the dialog stands on, redrawn without the box.)
    if (s.last.state == ScreenState::question && s.last.box != adapters::BoxState::holds) {
      s.dialog_answered = true;
    } else if (s.stop && s.owed > 0) {
      // Typed in the terminal right after the user's stop: a turn of its
      // own, not one queued behind the stopped turn, and the stop is over.
      stop_owes_nothing(s);
      s.stop = false;
    }
  }
  if (!stop_key(e.keys)) {
    s.stop_presses = 0;
    return {};
  }
  if (s.last.state == ScreenState::question) {
    // A dialog the key declines: the user's "no" ends the turn that asked,
    // as the API's interrupt does. (The trust and sign-in questions are no
    // turn's.)
    if (s.last.question == QuestionKind::other) arm_stop(s, traits, e.at);
    return {};
  }
  const bool in_turn = s.last.state == ScreenState::working || s.phase == TurnPhase::working ||
                       s.phase == TurnPhase::sent || s.phase == TurnPhase::ending || s.phase == TurnPhase::held;
  if (!in_turn) return {};
  // A program that needs several presses stops only once they all came
  // close together; one alone leaves the turn at work.
  if (s.stop_presses > 0 && e.at - s.stop_at > kStopShown) s.stop_presses = 0;
  ++s.stop_presses;
  s.stop_at = e.at;
  if (s.stop_presses >= std::max(1, traits.stop_presses)) arm_stop(s, traits, e.at);
  return {};
}

Actions on_hook_failure(TurnState& s, const turn_event::HookFailure& e);

Actions on_hook_stop(TurnState& s, const turn_event::HookStop& e) {
  // A turn whose failure the screen showed, ended without the failure's
  // words: a failure all the same.
  if (s.words_awaited) return on_hook_failure(s, turn_event::HookFailure{std::string(kTurnFailed), false, e.now, e.at});
  Actions out;
  if (s.owed >= 0) {
    // The end of the last turn the prompts owe, or nothing yet.
    if (s.owed == 0) return out;
    if (--s.owed > 0) return out;
  }
  if (e.now.state == ScreenState::question) {
    // A dialog the turn left on screen: the session waits for its answer.
    return out;
  }
  if (s.queued > 0) {
    // The queued message's turn is to come.
    --s.queued;
    s.phase = TurnPhase::held;
    s.since = e.at;
    return out;
  }
  const bool stopped = s.stop;
  turn_over(s);
  // Claude runs its Stop hook before it takes its work off the screen (a
  // hook may send it on), Codex its notify program: what they draw until
  // then is this turn's. Where the hooks report each prompt, that starts
  // the next turn; elsewhere the work is this turn's only a moment.
  s.ended_at_work.reset();
  if (e.now.state == ScreenState::working) s.ended_at_work = e.at;
  if (s.owed >= 0) s.hook_ended = e.at;
  out.push_back(report(Signal::TurnFinished));
  out.push_back(act(stopped ? Kind::stopped : Kind::finished));
  return out;
}

Actions on_hook_failure(TurnState& s, const turn_event::HookFailure& e) {
  Actions out;
  if (s.owed == 0) return out;
  // A failure ends them all: the queued message's turn is not run.
  if (s.owed > 0) s.owed = 0;
  turn_over(s);
  // As at a stop: what the program still draws of the failed turn's work
  // as the hook comes (an older version's failure is an answer block under
  // its spinner) is that turn's, no new work that would clear the failure.
  s.ended_at_work.reset();
  if (e.now.state == ScreenState::working && s.owed >= 0) s.ended_at_work = e.at;
  // Told already when its banner was, or when the session ended a turn
  // with it; a hook's earlier failure is another turn's.
  const bool told = s.banner_told || e.told;
  s.failure_told = true;
  out.push_back(report(Signal::TurnFinished, e.text));
  if (told) {
    out.push_back(act(Kind::turn_checkpoint));
  } else {
    TurnAction failed = act(Kind::failed);
    failed.text = e.text;
    out.push_back(std::move(failed));
  }
  return out;
}

}  // namespace

bool taken_not_begun(const TurnState& s) {
  return s.phase == TurnPhase::sent && !s.stop && s.turn_at_send && s.last.state == ScreenState::prompt &&
         s.last.box == adapters::BoxState::empty && s.last.last_turn == s.turn_at_send;
}

bool sent_not_begun(const TurnState& s) {
  return s.phase == TurnPhase::sent && !s.stop && !s.sent_command && s.turn_at_send.has_value();
}

std::string submit_standing(std::string_view box_text, std::string_view submit_keys) {
  return (box_text.ends_with('\n') ? std::string("\x7f") : std::string()) + std::string(submit_keys);
}

bool same_box_text(std::string_view box, std::string_view text) {
  auto drawn = [](std::string_view t) {
    std::string out;
    for (const char c : t) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
  };
  const std::string want = drawn(text);
  return !want.empty() && drawn(box) == want;
}

std::optional<std::string> awaited_message(const TurnState& s) {
  if (s.at_work) return s.at_work;
  if (s.phase == TurnPhase::sent && !s.stop) return s.at_prompt;
  return std::nullopt;
}

std::string message_ahead(const adapters::ScreenReading& after, const std::optional<std::string>& awaited,
                          std::string_view text, std::string ahead) {
  if (after.box != adapters::BoxState::holds) return ahead;
  if (awaited && same_box_text(after.box_text, *awaited + std::string(text))) return *awaited + "\n";
  if (same_box_text(after.box_text, text)) return {};
  return ahead;
}

BoxFirst box_first(const adapters::ScreenReading& now, const std::optional<std::string>& awaited, bool clears) {
  if (now.box != adapters::BoxState::holds) return BoxFirst::nothing;
  if (awaited && same_box_text(now.box_text, *awaited)) return BoxFirst::submit_awaited;
  return clears ? BoxFirst::clear : BoxFirst::nothing;
}

std::vector<TurnAction> step(TurnState& s, const TurnTraits& traits, const TurnEvent& event) {
  if (s.phase == TurnPhase::ended) return {};
  return std::visit(
      [&](const auto& e) -> Actions {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, turn_event::Launched>) {
          s.run_has_turn = true;
          s.phase = TurnPhase::sent;
          s.prompt_held = false;
          s.turn_at_send.reset();
          s.sent_command = false;
          s.at_prompt.reset();  // typed by the program's own start
          return {};
        } else if constexpr (std::is_same_v<E, turn_event::Look>) {
          return on_look(s, traits, e);
        } else if constexpr (std::is_same_v<E, turn_event::Tick>) {
          return on_tick(s, traits, e);
        } else if constexpr (std::is_same_v<E, turn_event::Refused>) {
          s.left = e.text;
          return {};
        } else if constexpr (std::is_same_v<E, turn_event::MessageHeld>) {
          Actions out;
          if (!e.held && s.message_held && s.phase == TurnPhase::idle && s.last.state == ScreenState::prompt) {
            // Given up: the prompt stands with no message on its way.
            out.push_back(observe(Signal::ScreenPrompt));
            if (!traits.hooks) out.push_back(act(Kind::quiet_checkpoint, true));
          }
          s.message_held = e.held;
          return out;
        } else if constexpr (std::is_same_v<E, turn_event::Sent>) {
          // The box was emptied before the message was typed.
          s.left.reset();
          s.message_held = false;
          // A failure still awaiting its words is the turn before's.
          Actions out;
          end_wordless(s, out);
          message_in(s);
          stop_owes_nothing(s);
          s.stop = false;
          s.stop_presses = 0;
          if (e.queued) {
            // Sent while the agent works: it waits in the program's queue,
            // once a look saw its box emptied.
            ++s.queued;
            if (!e.text.empty()) await_at_work(s, e.text, e.at);
          } else {
            // A message taken at the prompt: the prompt the screen shows
            // next may be its turn already over, or the moment before the
            // program draws its work; which, the screen tells within the
            // quiet time.
            s.phase = TurnPhase::sent;
            s.retyped = 0;
            s.at_prompt = e.text.empty() ? std::nullopt : std::optional<std::string>(e.text);
            // The message sent at work is awaited no longer: still in the
            // box, it went out ahead of this one (its words begin `text`);
            // not in it, the program took it, though no look saw it there
            // (a quick Gemini empties its box before the next look). Awaited
            // still, it would have this message, left in the box, cleared
            // out for the next.
            s.at_work.reset();
            // A box seen holding the message already (the program echoed
            // it before the submit keys went out) may never change again:
            // the keys lost, nothing more is drawn. Its time runs from now.
            s.prompt_held = left_in_box(s);
            s.since = e.at;
            s.sent_command = e.command;
            // (A command may draw no turn: its marks are not awaited.)
            s.turn_at_send = e.command ? std::nullopt : s.turn_drawn;
          }
          return out;
        } else if constexpr (std::is_same_v<E, turn_event::Keys>) {
          return on_keys(s, traits, e);
        } else if constexpr (std::is_same_v<E, turn_event::Interrupt>) {
          if (e.now.state == ScreenState::question ? e.now.question == QuestionKind::other
                                                   : e.now.state == ScreenState::working ||
                                                         s.phase == TurnPhase::working || s.phase == TurnPhase::sent ||
                                                         s.phase == TurnPhase::ending || s.phase == TurnPhase::held) {
            arm_stop(s, traits, e.at);
          }
          return {};
        } else if constexpr (std::is_same_v<E, turn_event::HookPrompt>) {
          // A prompt while a turn works is queued behind it and ends with
          // its own Stop; one at the prompt starts afresh (and a turn the
          // user stopped, which reports no end, owes none: see `stop`).
          Actions out;
          end_wordless(s, out);
          s.owed = e.working && s.owed >= 0 ? s.owed + 1 : 1;
          if (s.queued > 0) --s.queued;
          message_in(s);
          s.phase = TurnPhase::working;
          out.push_back(report(Signal::TurnStarted));
          return out;
        } else if constexpr (std::is_same_v<E, turn_event::HookStop>) {
          return on_hook_stop(s, e);
        } else if constexpr (std::is_same_v<E, turn_event::HookFailure>) {
          return on_hook_failure(s, e);
        } else if constexpr (std::is_same_v<E, turn_event::HookEnded>) {
          s.owed = -1;
          return {report(Signal::SessionEnded)};
        } else {
          s.phase = TurnPhase::ended;
          return {};
        }
      },
      event);
}

std::optional<TurnClock::time_point> deadline(const TurnState& s, const TurnTraits& traits) {
  std::optional<TurnClock::time_point> at;
  auto earliest = [&at](TurnClock::time_point t) {
    if (!at || t < *at) at = t;
  };
  if (s.phase == TurnPhase::ended) return std::nullopt;
  if (s.banner) earliest(s.changed_at + kBannerSettle);
  if (s.words_awaited) earliest(*s.words_awaited + kFailureWordsWait);
  if (s.phase == TurnPhase::sent && s.prompt_held) earliest(sent_deadline(s, traits));
  if (s.last.state == ScreenState::working && at_work_in_box(s) && !s.at_work_retyped) {
    earliest(s.at_work_since + kTurnEndSettle);
  }
  if ((s.phase == TurnPhase::ending || s.phase == TurnPhase::held) && s.last.state == ScreenState::prompt) {
    earliest(std::max(s.changed_at, s.since) + kTurnEndSettle);
  }
  if (traits.heuristics && s.active) earliest(s.changed_at + traits.quiet);
  if (prompt_before_stop(s, traits)) earliest(s.changed_at + traits.quiet);
  return at;
}

}  // namespace kelvo::agent
