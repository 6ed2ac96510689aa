// The followed files of one volume in random runs of the whole pipeline
// (followed_pipeline.h): two users write (some files infected), rename,
// delete and make again files and directories whose names collide in their
// readings, and put decoys where the other's directory was, while the
// collector lists each epoch at any point behind them, two workers take,
// open and answer its requests at any point, a reload comes at any step and
// the stop ends a run at any step. Once the users stop, the daemon stops;
// every file written is then to have been checked after its last write, or
// named, and the stop is to name only files that are where it says, once,
// and not checked; no ERROR line is to say that nothing stands where a file
// merely moved. Some runs keep few followed files (a small bound), so that
// the bound chooses among them.
//
// A run is a list of steps that a generator draws from a seed, looking at
// the tree as it is; replayed, a step that cannot be done any more is
// skipped, so that a failing run is shortened to the fewest steps that still
// fail, and printed with what each of them did. Each seed runs in both forms
// of the names NSS lists. QX_RANDOM_SEED gives the first seed (alone unless
// QX_RANDOM_ROUNDS gives how many follow it, which are not shortened: a
// scan for failing seeds).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/followed_pipeline.h"

namespace quvex {
namespace nss {
namespace {

using test_support::Below;
using test_support::CandidateDirectories;
using test_support::CandidateFiles;
using test_support::Collects;
using test_support::Deletes;
using test_support::DeletesDirectory;
using test_support::FollowedPipeline;
using test_support::Makes;
using test_support::NssNameForm;
using test_support::Reloads;
using test_support::Renames;
using test_support::Stops;
using test_support::Works;
using test_support::Writes;
using test_support::WritesInfected;
// Steps are held by value: a run records the steps the pipeline accepted, and every replay and
// every try of the shortening applies copies of that same list to a fresh pipeline.
typedef test_support::PipelineStep Step;

// How many steps a run has, and how many seeds run by default (from 1).
constexpr size_t kSteps = 160;
// Seeds 1 to 30 by default. RunSeed takes each seed in both name forms, so a default run builds 60
// pipelines, and more if a run fails and is shortened.
constexpr uint64_t kDefaultSeeds = 30;
// The most replays spent shortening a failing run.
constexpr size_t kShorteningReplays = 4000;
// The followed files a run with a small bound keeps, and which runs have it.
constexpr size_t kSmallBound = 3;
// Every fourth seed keeps the small bound. Of the default seeds 1 to 30, that is 4, 8, 12, 16, 20,
// 24 and 28, seven of them.
bool HasSmallBound(uint64_t seed) { return seed % 4 == 0; }

// Builds a run's options from a name form and leaves every other option at its default.
// followed_limit is set only for a small-bound run, to kSmallBound.
FollowedPipeline::Options OptionsOf(NssNameForm form, bool small_bound) {
  FollowedPipeline::Options options;
  options.form = form;
  if (small_bound) options.followed_limit = kSmallBound;
  return options;
}

// The generator: the next step, drawn from what the tree holds now. A user
// writes (one write in eight infected) or deletes a file or makes or
// deletes a directory among their names, or renames one of their
// directories to another of their names (back where it was, often; onto an
// empty one, which it replaces); the collector or a worker takes a step; a
// reload comes, rarely; and, more rarely, the stop, which ends the run.
class Generator {
 public:
  // The engine is seeded once per run. The whole sequence of draws, and so of steps, follows from
  // the seed and from the tree each Draw looks at.
  explicit Generator(uint64_t seed) : m_random(seed) {}

  // Returns one step for the run's step number `step` and never changes the volume itself. The
  // caller decides, by Apply's answer, whether the step is kept.
  Step Draw(const FollowedPipeline& volume, size_t step) {
    std::vector<std::string> directories;
    std::vector<std::string> files;
    // A fresh walk on each draw: names are chosen from the tree as the steps so far have left it.
    volume.Walk(&directories, &files);
    // True when no directory and no file of the walk lies Below `directory`. Only such a directory
    // may be deleted below, or taken as an existing target of a rename.
    const auto holds_nothing = [&](const std::string& directory) {
      for (const std::string& name : directories) {
        if (Below(name, directory)) return false;
      }
      for (const std::string& name : files) {
        if (Below(name, directory)) return false;
      }
      return true;
    };
    // A name may be made only where nothing stands and its parent exists as a directory; a name
    // with no slash is at the top. For example, "p/sub" needs the directory "p", while "p\sub",
    // having no slash, is one top-level name, and "p\sub/f" needs the directory "p\sub".
    const auto may_make = [&volume](const std::string& name) {
      const size_t slash = name.rfind('/');
      return !volume.Exists(name) &&
             (slash == std::string::npos || volume.IsDirectory(name.substr(0, slash)));
    };
    // Each pass draws once and either returns a step or, when the chosen kind has nothing to act
    // on, draws again. The collector and worker bands always return, so the loop ends.
    for (;;) {
      // This takes raw engine output modulo 1000, not a std distribution. The sequence of
      // std::mt19937_64 is fixed by the standard, so a seed draws the same numbers with any
      // standard library.
      const uint64_t draw = m_random() % 1000;
      // Draws 0 to 3 stop the run, but only after step 40 (kSteps / 4); before that they fall
      // through to a reload. The stop's argument is 0, 1 or 2, the same values the fixed cases
      // use.
      if (draw < 4 && step > kSteps / 4) return Stops(m_random() % 3);
      // About 16 draws in 1000 reload after step 40, and 20 in 1000 before it.
      if (draw < 20) return Reloads();
      // 220 draws in 1000 give the collector a step. It needs nothing in the tree, so this band
      // always returns.
      if (draw < 240) return Collects();
      // 200 draws in 1000 give a step to one worker, chosen by index among
      // FollowedPipeline::kWorkers.
      if (draw < 440) return Works(m_random() % FollowedPipeline::kWorkers);
      // 200 draws in 1000 write, either to an existing file or to a candidate name that may be
      // made now.
      if (draw < 640) {
        std::vector<std::string> writable = files;
        for (const std::string& name : CandidateFiles()) {
          // A candidate that already exists is never added here, because may_make refuses any name
          // that exists. So no name is listed twice.
          if (may_make(name)) writable.push_back(name);
        }
        // With no file and no makeable candidate, no write can happen; draw again.
        if (writable.empty()) continue;
        // Drawn one after the other: the order of a call's arguments is unspecified.
        const std::string path = Pick(writable);
        // 1 to 48 bytes, so every write has content.
        const size_t bytes = 1 + m_random() % 48;
        // One write in eight is infected. This is decided by a third draw, taken after the path
        // and the size.
        return m_random() % 8 == 0 ? WritesInfected(path, bytes) : Writes(path, bytes);
      }
      // 80 draws in 1000 make a directory among the candidate names whose parent exists, owned by
      // root or by the user at even odds.
      if (draw < 720) {
        std::vector<std::string> makeable;
        for (const std::string& name : CandidateDirectories()) {
          if (may_make(name)) makeable.push_back(name);
        }
        // No makeable candidate means every candidate either exists already or lacks its parent
        // directory.
        if (makeable.empty()) continue;
        const std::string path = Pick(makeable);
        // The path was drawn in its own statement, so the path draw always comes before the owner
        // draw.
        return Makes(path, m_random() % 2 == 0 ? "root" : "user");
      }
      // 160 draws in 1000 rename a directory.
      if (draw < 880) {
        // With no directory there is nothing to rename, and the undo below, which needs its target
        // to be a directory, cannot apply either.
        if (directories.empty()) continue;
        // One time in three after a first rename, the last rename is undone if its target is still
        // a directory and its source (its `path`) is free again. The undo also goes through
        // Renamed, so it becomes the last rename, and a later draw may reverse it once more.
        if (m_renamed && m_random() % 3 == 0 && volume.IsDirectory(m_last_rename.to) &&
            !volume.Exists(m_last_rename.path)) {
          return Renamed(m_last_rename.to, m_last_rename.path);
        }
        // The source is any walked directory, fixed before targets are looked for, so a source
        // with no free target only costs a redraw.
        const std::string from = Pick(directories);
        // The directory "s" is never chosen as a rename's source here, and never deleted below.
        if (from == "s") continue;
        std::vector<std::string> targets;
        for (const std::string& name : CandidateDirectories()) {
          // A directory cannot move onto itself or below itself: with from = "p", neither "p" nor
          // "p/sub" is a target.
          if (name == from || Below(name, from)) continue;
          // A target is free when it could be made now, or when it is an existing directory
          // holding nothing. An existing target is taken only when its Owner equals the source's;
          // a name where nothing stands needs no owner match.
          const bool free = may_make(name) || (volume.IsDirectory(name) && holds_nothing(name));
          if (free && (volume.Owner(name) == volume.Owner(from) || !volume.Exists(name))) targets.push_back(name);
        }
        // No free target for this source: draw again from the start rather than trying another
        // source.
        if (targets.empty()) continue;
        return Renamed(from, Pick(targets));
      }
      // 70 draws in 1000 delete one of the files the walk found.
      if (draw < 950) {
        if (files.empty()) continue;
        return Deletes(Pick(files));
      }
      // The remaining 50 draws in 1000 delete a directory.
      std::vector<std::string> empty;
      // Only directories that hold nothing are candidates, and never "s", so a directory deletion
      // never takes a file or another directory with it.
      for (const std::string& name : directories) {
        if (name != "s" && holds_nothing(name)) empty.push_back(name);
      }
      if (empty.empty()) continue;
      return DeletesDirectory(Pick(empty));
    }
  }

 private:
  // Returns any name of a non-empty list; each caller checks for emptiness first. The reference
  // points into the caller's vector, which outlives each use of it.
  const std::string& Pick(const std::vector<std::string>& names) { return names[m_random() % names.size()]; }
  // Records the rename so that a later draw may undo it (see the one-in-three branch in Draw).
  Step Renamed(const std::string& from, const std::string& to) {
    // Renames(from, to) builds the step; the kept copy lets the undo read its target and its
    // source.
    m_last_rename = Renames(from, to);
    m_renamed = true;
    return m_last_rename;
  }

  // Every draw of a run comes from this one engine, in call order.
  std::mt19937_64 m_random;
  // False until the first rename, so m_last_rename is read only once it holds a rename actually
  // drawn.
  bool m_renamed = false;
  // Meaningful only while m_renamed is true.
  Step m_last_rename;
};

// What a run left: the oracle's lines (a pipeline that never became quiet
// is one), and what each step did.
struct Outcome {
  // The lines found wrong; empty for a good run.
  std::vector<std::string> faults;
  // What each step did, printed with a failure.
  std::vector<std::string> trace;
};

// Called once, after a run's last step, to turn the pipeline's end state into an Outcome.
Outcome Settled(FollowedPipeline& volume) {
  Outcome outcome;
  // Settle reports whether the pipeline became quiet. If it did not, that fault goes in before the
  // oracle's own lines, so it is front() and decides GravestKind when nothing is unchecked.
  if (!volume.Settle()) outcome.faults.push_back("the pipeline never became quiet");
  for (std::string& line : volume.Faults()) outcome.faults.push_back(std::move(line));
  outcome.trace = volume.Trace();
  return outcome;
}

// Apply's answer is ignored here. Per the file's own header, a step that can no longer be done, as
// when the shortening has left out what it needed, is simply skipped.
Outcome Replay(const std::vector<Step>& steps, const FollowedPipeline::Options& options) {
  // A pipeline of its own for each replay, so no state carries over from the run or from another
  // replay.
  FollowedPipeline volume(options);
  for (const Step& step : steps) volume.Apply(step);
  return Settled(volume);
}

// What kind of fault a line of the oracle tells: the words before its colon.
std::string KindOf(const std::string& fault) { return fault.substr(0, fault.find(':')); }

// True when the kind of any fault, meaning its text before the first colon, equals `kind`. A line
// with no colon is a kind made of its whole text: "the pipeline never became quiet" is its own
// kind.
bool HasFaultOfKind(const std::vector<std::string>& faults, const std::string& kind) {
  return std::any_of(faults.begin(), faults.end(),
                     [&kind](const std::string& fault) { return KindOf(fault) == kind; });
}

// The kind of fault shortened for: a file left unchecked before any line
// written wrongly.
std::string GravestKind(const std::vector<std::string>& faults) {
  // Requires `faults` to be non-empty, since front() is read; RunSeed calls this only after a
  // failure. For example, {"a: x", "unchecked: y"} gives "unchecked" even though that line comes
  // second.
  return HasFaultOfKind(faults, "unchecked") ? "unchecked" : KindOf(faults.front());
}

// The fewest steps, as far as leaving out runs of them finds, that still
// fail with a fault of the kind `kind`: runs of halving length, then single
// steps until none can go; within a bounded number of replays.
std::vector<Step> Shortened(std::vector<Step> steps, const FollowedPipeline::Options& options,
                            const std::string& kind) {
  // Each replay spends one of kShorteningReplays, whether or not it shortened the list.
  size_t replays = 0;
  // Starts by leaving out half of the steps. An empty list gives chunk 1: the inner loop does
  // nothing, the outer loop ends after one round, and the empty list is returned.
  size_t chunk = std::max<size_t>(steps.size() / 2, 1);
  // Rounds go on while the budget lasts and either the chunk is still above 1 or the last round
  // removed something. At chunk 1, a round that removes nothing ends it.
  for (bool shorter_found = true; replays < kShorteningReplays && (chunk > 1 || shorter_found);) {
    // Reset each round; any removal that keeps the fault sets it again.
    shorter_found = false;
    // At a success `at` stays put, so the steps that slid into the gap are tried next. At a
    // failure to reproduce, `at` moves past the chunk, which is kept.
    for (size_t at = 0; at < steps.size() && replays < kShorteningReplays; ++replays) {
      std::vector<Step> shorter(steps.begin(), steps.begin() + at);
      // Leaves out steps [at, at + chunk), clipped at the end of the list. With 160 steps and
      // chunk 80, the first try keeps only steps 80 to 159.
      shorter.insert(shorter.end(), steps.begin() + std::min(at + chunk, steps.size()), steps.end());
      // Only a fault of the same kind counts, so the shortening does not drift to some other
      // failure that a shorter list happens to show.
      if (HasFaultOfKind(Replay(shorter, options).faults, kind)) {
        // The shorter list becomes the one that later tries cut from.
        steps = std::move(shorter);
        shorter_found = true;
      } else {
        at += chunk;
      }
    }
    // For a run of 160 steps the chunk halves through 80, 40, 20, 10, 5, 2 and 1; rounds of single
    // steps then repeat while they still remove something.
    chunk = std::max<size_t>(chunk / 2, 1);
  }
  // The result still fails with `kind`. If the budget ran out first, it may be longer than what
  // leaving out runs of steps could have reached.
  return steps;
}

// Puts each line behind two spaces and ends it with a newline, for the failure messages.
std::string Described(const std::vector<std::string>& lines) {
  std::ostringstream text;
  for (const std::string& line : lines) text << "  " << line << "\n";
  return text.str();
}

// A run that is to leave nothing wrong; else what its steps did.
void ExpectNothingWrong(const char* fault, const std::vector<Step>& steps, NssNameForm form, bool small_bound) {
  // Replays the fixed steps in the case's form and bound, with no generator and no shortening.
  const Outcome outcome = Replay(steps, OptionsOf(form, small_bound));
  // Nothing wrong: the case passes without a message.
  if (outcome.faults.empty()) return;
  // The failure names the case, then the oracle's lines, then what the steps did.
  ADD_FAILURE() << fault << ": wrong:\n" << Described(outcome.faults) << "what the steps did:\n"
                << Described(outcome.trace);
}

// An unset or empty variable gives `fallback`. Otherwise the text is read as a base-10 number, and
// text that does not begin with digits reads as 0.
uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// A run of `seed` in `form`. On failure, what the oracle found and, when
// `shorten`, the shortest failing run found with what each of its steps did.
void RunSeed(uint64_t seed, NssNameForm form, bool shorten) {
  // "slash" or "backslash", for the trace below.
  const std::string form_name = form == NssNameForm::kSlash ? "slash" : "backslash";
  // Every failure inside carries the seed, so it shows the QX_RANDOM_SEED value that reproduces
  // it.
  SCOPED_TRACE("QX_RANDOM_SEED=" + std::to_string(seed) + " in the " + form_name + " form");
  // The same options serve the run and every replay of its shortening, so a shortened run keeps
  // its seed's bound and name form.
  const FollowedPipeline::Options options = OptionsOf(form, HasSmallBound(seed));
  // A fresh generator for each form: both forms of a seed start from the same numbers, though the
  // steps drawn may differ because each looks at its own tree.
  Generator generator(seed);
  std::vector<Step> steps;
  Outcome outcome;
  {
    // This pipeline lives only inside the braces. It is settled and destroyed before the
    // shortening builds pipelines of its own.
    FollowedPipeline volume(options);
    // The run ends at kSteps kept steps or once a stop step has stopped the pipeline, whichever
    // comes first.
    while (steps.size() < kSteps && !volume.Stopped()) {
      // The step number passed is the count of kept steps, so the stop can be drawn only after 40
      // accepted steps, not after 40 draws.
      const Step step = generator.Draw(volume, steps.size());
      // Only steps that Apply accepts are kept, so the recorded list is exactly what a replay
      // repeats.
      if (volume.Apply(step)) steps.push_back(step);
    }
    // Settled once, whether the run ended at the stop or at kSteps.
    outcome = Settled(volume);
  }
  // A run with no fault ends silently.
  if (outcome.faults.empty()) return;
  std::ostringstream text;
  // The message opens with the full run's length and faults, before any shortening.
  text << "wrong after the run of " << steps.size() << " steps:\n" << Described(outcome.faults);
  if (shorten) {
    // Shortens for the gravest kind the run showed, then replays the result once more to report
    // what the shortest list leaves wrong and what its steps did.
    const std::vector<Step> shortened = Shortened(steps, options, GravestKind(outcome.faults));
    const Outcome shortest = Replay(shortened, options);
    text << "shortened to " << shortened.size() << " steps:\n";
    // Each kept step as Text renders it, in the order the steps apply.
    for (const Step& step : shortened) text << "  " << Text(step) << "\n";
    text << "which leave wrong:\n" << Described(shortest.faults) << "what they did:\n"
         << Described(shortest.trace);
  }
  // One failure for each seed and form, carrying the whole report.
  ADD_FAILURE() << text.str();
}

// By default a bounded set of seeds, each run shortened when it fails;
// QX_RANDOM_ROUNDS runs as many as it says, unshortened, to find the
// failing ones, and QX_RANDOM_SEED alone reproduces one.
TEST(FollowedFilesRandomTest, EveryFileWrittenEndsCheckedAfterItsLastWriteOrNamedWhereItIs) {
  // Whether each variable is set at all, even to an empty value, decides the mode. An empty
  // QX_RANDOM_ROUNDS still turns shortening off, while EnvironmentNumber falls back for its count.
  const bool chosen = std::getenv("QX_RANDOM_SEED") != nullptr;
  const bool many = std::getenv("QX_RANDOM_ROUNDS") != nullptr;
  // The first seed: QX_RANDOM_SEED if it is set and not empty, else 1.
  const uint64_t first = EnvironmentNumber("QX_RANDOM_SEED", 1);
  // The number of seeds: QX_RANDOM_ROUNDS if given, else 1 when a seed is chosen, else 30. For
  // example, QX_RANDOM_SEED=7 alone runs seed 7 and shortens it if it fails, while
  // QX_RANDOM_ROUNDS=100 runs seeds 1 to 100 unshortened.
  const uint64_t rounds = EnvironmentNumber("QX_RANDOM_ROUNDS", chosen ? 1 : kDefaultSeeds);
  // Seeds from first to first + rounds - 1, in order.
  for (uint64_t seed = first; seed < first + rounds; ++seed) {
    // Each seed runs first with backslash names, then with slash names; shortening is off whenever
    // QX_RANDOM_ROUNDS is set.
    for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) RunSeed(seed, form, !many);
  }
}

// The shortest runs found that left a file unchecked, one for each fault of
// the followed files mended.
TEST(FollowedFilesRandomTest, TheShortestRunsOfTheFaultsFoundLeaveNothingUnchecked) {
  // Each case is a fixed step list, together with the label it is reported under, the name form it
  // runs in, and whether it keeps the small bound.
  const struct {
    const char* fault;
    NssNameForm form;
    std::vector<Step> steps;
    // Off unless a case lists `true` after its steps.
    bool small_bound = false;
  } cases[] = {
      {"a node left behind below the node it stands for names nothing (Names)", NssNameForm::kBackslash,
       {Makes("p"), Writes("p/sub\\f", 6), Makes("p/sub"), Renames("p/sub", "q"), Renames("p", "q/s2")}},
      {"one rename moves a node and, through a node left behind, a node below it, into itself",
       NssNameForm::kBackslash,
       {Makes("q"), Makes("p"), Makes("q/s2"), Writes("q/s2/f", 3), Renames("q", "p/s2"), Renames("p", "q"),
        Renames("q/s2", "p")}},
      {"the follow-up does not look where a rename of the same listing left a node behind",
       NssNameForm::kBackslash,
       {Makes("r"), Writes("r/g", 17), Makes("p"), Collects(), Renames("r", "p\\sub"), Renames("p", "q")}},
      {"a node moved back onto the node it left behind forgets the backslash below it", NssNameForm::kSlash,
       {Makes("q\\sub"), Writes("q\\sub/f", 35), Makes("q"), Renames("q", "p"), Makes("r"), Renames("p", "q"),
        Renames("q", "p"), Renames("q\\sub", "r/s2")}},
      {"a merge keeps the separator of the node merged into, not a backslash of the other",
       NssNameForm::kSlash,
       {Makes("q"), Renames("q", "p"), Writes("p/sub\\f", 17), Renames("p", "q"), Writes("q/f", 15),
        Makes("r"), Renames("r", "p\\sub"), Writes("p\\sub/g", 17), Renames("p\\sub", "r"),
        Renames("q", "p"), Renames("r", "q\\sub"), Renames("p", "q")}},
      {"the follow-up walks a link from a node left behind once, whatever the name it was reached by",
       NssNameForm::kBackslash,
       {Makes("q"), Renames("q", "p"), Makes("p\\sub"), Writes("p/sub\\f", 24), Makes("r"),
        Renames("p\\sub", "r/s2"), Makes("q"), Renames("p", "q/s2"), Collects(), Renames("q", "p")}},
      {"a plain move out of a directory that a node left behind stands for", NssNameForm::kSlash,
       {Makes("q\\sub"), Writes("q\\sub/f", 15), Makes("q"), Renames("q", "p"), Makes("p/sub"),
        Renames("p/sub", "q"), Renames("q\\sub", "p\\sub")}},
      {"a way round to a node left behind below the one it stands for gives that node's place alone",
       NssNameForm::kBackslash,
       {Makes("q\\sub"), Makes("q"), Writes("q/g", 2), Makes("p"), Renames("q", "p/s2"), Renames("p/s2", "p/sub"),
        Writes("p/sub/sub\\f", 28), Renames("p", "q"), Renames("q\\sub", "p\\sub")}},
      {"a request held back by an uncertain rename stays where it was made, not where sure renames took it since",
       NssNameForm::kBackslash,
       {Makes("p"), Renames("p", "q"), Makes("p"), Collects(), Collects(), Makes("q\\sub"), Collects(), Collects(),
        Renames("p", "q/sub"), Collects(), Collects(), Makes("p"), Collects(), Collects(), Writes("q/sub/g", 13),
        Collects(), Collects(), Collects(), Collects(), Renames("q", "p/s2"), Collects(), Collects(),
        Renames("q\\sub", "p\\sub")}},
      {"a rename that reaches another user's directory through nodes left behind moves its waiting request surely "
       "because the name's own place is empty",
       NssNameForm::kBackslash,
       {Makes("r"), Makes("q\\sub"), Renames("q\\sub", "r/sub"), Makes("q"), Makes("p"), Makes("p/s2"),
        Writes("p/s2/f", 31), Renames("p", "q/s2"), Writes("r/sub/f", 20), Renames("r", "p\\sub"),
        Renames("p\\sub", "r"), Makes("p"), Renames("q/s2", "p/sub"), Collects(), Renames("p/sub", "q/sub")}},
      {"one rename that reaches nested nodes through nodes left behind folds them into one another",
       NssNameForm::kBackslash,
       {Makes("q"), Writes("q/g", 45), Renames("q", "p"), Makes("q"), Makes("p/s2"), Writes("p/s2/g", 19),
        Renames("p", "q/s2"), Makes("p"), Renames("q", "p/sub"), Makes("q"), Renames("p", "q/s2"),
        Renames("q/s2", "p")}},
      {"a node moved uncertainly onto another is merged with it, and its waiting request stays at the other's place",
       NssNameForm::kBackslash,
       {Makes("r"), Makes("q\\sub"), Renames("q\\sub", "r/sub"), Makes("q"), Makes("p"), Makes("p/s2"),
        Writes("p/s2/f", 31), Renames("p", "q/s2"), Writes("r/sub/f", 20), Renames("r", "p\\sub"),
        Renames("p\\sub", "r"), Makes("p"), Renames("q/s2", "p/sub"), Collects(), Renames("p/sub", "q/sub"),
        Makes("p/sub")}},
      {"a request missed and queued again is taken for one that moves with its file where it does not",
       NssNameForm::kBackslash,
       {Makes("p"), Writes("p/f", 42), Collects(), Collects(), Renames("p", "q"), Makes("q/sub"),
        Writes("q/sub/f", 6), Renames("q", "p"), Collects(), Makes("q"), Collects(), Collects(), Works(1), Works(1),
        Renames("p/sub", "q")}},
      {"a node merged at the target of a rename of this round is not marked moved above its new place",
       NssNameForm::kBackslash,
       {Makes("p\\sub"), Writes("p\\sub/g", 45), Makes("q"), Makes("p"), Collects(), Makes("r"),
        Renames("p\\sub", "r/s2"), Renames("r", "p\\sub"), Renames("p", "q/sub")}},
      {"a moved file that no check reached is not looked for where a node left behind says it may have stayed",
       NssNameForm::kSlash,
       {Makes("p"), Makes("p\\sub"), Writes("p\\sub/f", 47), Renames("p", "q"), Makes("p"), Renames("q", "p/sub"),
        Writes("p/sub\\f", 12), Makes("q"), Renames("p\\sub", "q\\sub"), Collects(), Renames("p", "q/sub"), Makes("p"),
        Renames("q/sub/sub", "p/sub")}},
      {"of the nodes one rename merged, the one left behind for another is taken for the waiting request's",
       NssNameForm::kSlash,
       {Makes("q\\sub"), Renames("q\\sub", "p\\sub"), Writes("p\\sub/f", 33), Makes("p"), Makes("q"), Makes("p/s2"),
        Writes("p/s2/g", 13), Renames("q", "p/sub"), Collects(), Collects(), Collects(), Renames("p", "q"),
        Renames("q/sub", "p"), Makes("p/s2"), Writes("p/s2/f", 20), Collects(), Collects(), Collects(), Collects(),
        Collects(), Collects(), Collects(), Collects(), Collects(), Writes("q/s2/g", 29), Collects(), Collects(),
        Collects(), Collects(), Collects(), Renames("p/s2", "p/sub"), Makes("p/s2")}},
      {"a file's names through many nodes left behind crowd out, under the bound, its name through two",
       NssNameForm::kBackslash,
       {Makes("q\\sub"), Writes("q\\sub/g", 40), Renames("q\\sub", "p\\sub"), Makes("q"), Makes("p"), Makes("p/sub"),
        Renames("q", "p/sub/sub"), Renames("p", "q"), Renames("q", "p"), Renames("p/sub/sub", "q"),
        Renames("q", "p/sub/sub"), Makes("q"), Renames("p", "q/sub"), Renames("q/sub", "p"), Renames("q", "p/s2"),
        Renames("p/sub/sub", "q"), Renames("q", "p/sub/sub"), Renames("p/sub/sub", "q")}},
      {"a missed request dropped because another request, at another reading, was handed on leaves the other "
       "places of its file unlooked at",
       NssNameForm::kSlash,
       {Makes("r"), Makes("q\\sub"), Renames("r", "p\\sub"), Writes("p\\sub\\f", 4), Renames("p\\sub", "r"),
        Makes("p"), Makes("p/sub"), Makes("p/s2"), Renames("p", "q"), Makes("r/s2"), Writes("r/s2/f", 46),
        Renames("q/s2", "p"), Renames("p", "q/s2"), Writes("q/sub/f", 1), Collects(), Renames("q\\sub", "p\\sub"),
        Renames("p\\sub", "q\\sub"), Renames("q/sub", "p"), Writes("p\\sub\\f", 2), Renames("q/s2", "p/s2"),
        Renames("p/s2", "q/s2"), Renames("q/s2", "p/s2"), Makes("p/sub"), Renames("p/sub", "q/s2")}},
      {"the follow-up does not look where a rename left a node behind for one that stands for a node moved in the "
       "same round",
       NssNameForm::kSlash,
       {Makes("q\\sub"), Makes("q"), Renames("q\\sub", "r"), Writes("r/f", 41), Collects(), Renames("r", "q\\sub"),
        Renames("q", "p"), Makes("q"), Renames("q", "p/sub")}},
      {"a node moved back onto the node an uncertain rename left behind forgets where it stood before that rename",
       NssNameForm::kSlash,
       {Makes("p"), Makes("q"), Writes("q/g", 21), Makes("p\\sub"), Collects(), Makes("r"), Collects(), Collects(),
        Collects(), Renames("q", "p/sub"), Renames("p\\sub", "r/sub"), Renames("r/sub", "q\\sub"), Makes("q"),
        Renames("q\\sub", "r/s2"), Renames("r/s2", "p\\sub"), Writes("q/g", 8), Collects(), Collects(), Collects(),
        Renames("p\\sub", "r/sub")}},
      {"a merge makes one of two nodes left for one node a level apart, and the file lies a way round deeper",
       NssNameForm::kBackslash,
       {Makes("p"), Writes("p/sub\\f", 36), Makes("p\\sub"), Renames("p", "q"), Makes("p"), Renames("p\\sub", "r"),
        Renames("r", "p\\sub"), Renames("q", "p/sub"), Makes("q"), Renames("p", "q/s2"), Renames("p\\sub", "q\\sub"),
        Renames("q/s2", "q/sub")}},
      {"a file listed under the name of another listed before it is there only past the first 32 of its names",
       NssNameForm::kBackslash,
       {Makes("q\\sub"), Makes("p"), Makes("p/sub"), Renames("q\\sub", "p\\sub"), Writes("p/sub/f", 10),
        Renames("p", "q"), Makes("p"), Renames("q/sub", "q/s2"), Writes("p/sub\\f", 39), Renames("p", "q/sub"),
        Renames("q/s2", "p"), Renames("q", "p/sub"), Makes("r"), Makes("q"), Renames("p", "q/s2"),
        Renames("q", "p"), Renames("p\\sub", "r/sub"), Makes("p/sub"), Renames("p/sub", "q"),
        Renames("p", "q/sub")}},
      {"a user's file that root's renames of one listing took away is there only past the first 32 of its names",
       NssNameForm::kSlash,
       {Makes("q\\sub"), Makes("p"), Writes("q\\sub/g", 43), Makes("p/sub"), Renames("q\\sub", "p\\sub"),
        Renames("p", "q"), Makes("p"), Renames("q/sub", "q/s2"), Renames("q", "p/s2"), Makes("q"),
        Renames("p/s2", "q/sub"), Renames("p", "q/s2"), Renames("q", "p"), Renames("p/sub", "q"),
        Renames("p", "q/sub")}},
      {"a name reached through several nodes left behind is kept once for each, and the copies crowd out, under "
       "the bound, the names through the nodes left behind after them",
       NssNameForm::kSlash,
       {Makes("p"), Renames("p", "q"), Makes("q\\sub"), Writes("q\\sub/g", 23), Makes("q/s2"),
        Renames("q\\sub", "p\\sub"), Renames("q/s2", "p"), Renames("q", "p/s2"), Renames("p", "q"), Makes("q/sub"),
        Makes("r"), Makes("r/s2"), Renames("q/s2", "p"), Renames("q/sub", "q/s2"), Renames("r", "q\\sub"),
        Makes("p/sub"), Writes("q\\sub/f", 23), Renames("q\\sub/s2", "r"), Renames("q\\sub", "r/sub"),
        Renames("q", "p/s2"), Renames("r", "q\\sub"), Renames("p/s2", "q"), Makes("q/sub"), Renames("p/sub", "p/s2"),
        Renames("q/sub", "q/s2")}},
      {"a change of another file at the path merges into a request that a rename then takes away",
       NssNameForm::kBackslash,
       {Makes("q"), Renames("q", "p"), Makes("p/sub"), Writes("p/sub/f", 7), Collects(), Renames("p", "q"),
        Makes("p"), Renames("q", "p/s2"), Makes("q"), Writes("q/f", 38), Renames("q", "p/sub"),
        Renames("p/s2/sub", "q"), Renames("q", "p/s2/sub"), Collects(), Collects(), Collects(), Collects(),
        Collects(), Collects(), Renames("p/s2/sub", "q")}},
      {"a waiting request moves, through a way round, to where another user's file stands, and opens that one "
       "in its file's stead",
       NssNameForm::kBackslash,
       {Makes("q"), Makes("r"), Collects(), Collects(), Makes("r/sub"), Collects(), Collects(), Writes("r/f", 27),
        Collects(), Collects(), Makes("p"), Writes("q/f", 38), Renames("r", "p\\sub"), Renames("p\\sub", "r"),
        Renames("q", "p/sub"), Writes("r/sub/f", 3), Collects(), Collects(), Makes("p\\sub"), Collects(),
        Renames("p\\sub", "r/s2"), Renames("r/s2", "q\\sub"), Renames("q\\sub", "r/s2")}},
      {"a request put back at the stop, its directory renamed there and back, is named by the queue and by the "
       "follow-up of the last rename",
       NssNameForm::kSlash,
       {Makes("x"), Collects(), Reloads(), Writes("x/g", 9), Renames("x", "p"), Collects(), Collects(),
        Renames("p", "x"), Collects(), Collects(), Collects(), Renames("x", "p"), Works(0), Stops(0)}},
      {"a check opened before the file was deleted and made anew clears the miss of the new file's lookup, and "
       "a request for the old file stands for the new one's check where a rename put them",
       NssNameForm::kSlash,
       {Makes("p", "root"), Writes("p/f", 38), Collects(), Collects(), Collects(), Works(1), Writes("p/f", 39),
        Collects(), Makes("r"), Collects(), Works(1), Collects(), Deletes("p/f"), Collects(), Writes("p/f", 25),
        Collects(), Collects(), Renames("p", "r/s2")}},
      {"a deletion of a name at one reading counts for the file that another reading of it still holds",
       NssNameForm::kSlash,
       {Makes("p\\sub"), Writes("p\\sub\\f", 25), Writes("p\\sub/f", 16), Deletes("p\\sub\\f"), Collects(),
        Renames("p\\sub", "q")}},
      {"a waiting request whose lookup found what a rename not listed then put at its name takes its own file, "
       "where the renames listed put it, for another, and nothing looks there again",
       NssNameForm::kSlash,
       {Makes("p\\sub"), Makes("r"), Makes("q"), Renames("q", "r/s2"), Writes("r/s2/g", 30), Renames("p\\sub", "q"),
        Makes("q/s2"), Collects(), Renames("r", "p"), Writes("q/s2/g", 16), Renames("q", "r")}},
      {"a deletion of a directory at one reading counts for a file below another reading of its name",
       NssNameForm::kSlash,
       {Makes("q"), Renames("q", "p"), Makes("p/sub"), Collects(), WritesInfected("p/sub\\f", 20), Reloads(),
        Renames("p", "p\\sub"), Renames("p\\sub", "r"), Collects(), Collects(), Renames("r", "p\\sub"),
        DeletesDirectory("p\\sub/sub")}},
      {"a directory out of the paths not scanned, renamed to a name read otherwise, is walked at its first reading "
       "alone",
       NssNameForm::kBackslash,
       {Makes("r"), Makes("x"), Collects(), Collects(), Collects(), Writes("x/f", 34), Collects(), Collects(),
        Reloads(), Collects(), Renames("x", "r/s2"), Renames("r", "p\\sub")}},
      {"a file deleted, then its directory renamed in the same listing, fails where the rename put it",
       NssNameForm::kBackslash,
       {Makes("p\\sub"), Writes("p\\sub/g", 13), Collects(), Deletes("p\\sub/g"), Renames("p\\sub", "r")}},
      {"a file missed, then renamed away and back, fails at the stop where it stands and is named",
       NssNameForm::kBackslash,
       {Collects(), Makes("q"), Collects(), Writes("q/g", 48), Collects(), Collects(), Renames("q", "p"),
        Renames("p", "p\\sub"), Collects(), Renames("p\\sub", "q"), Stops(0)}},
      {"a deletion of a directory counts for a file below another reading of its name, which fails where it "
       "was listed though it moved",
       NssNameForm::kBackslash,
       {Makes("x"), Renames("x", "q"), Makes("q\\sub"), Writes("q\\sub/f", 10), DeletesDirectory("q"),
        Makes("s/d"), Renames("s/d", "p\\sub"), Renames("p\\sub", "x"), Collects(), Renames("q\\sub", "x/s2")}},
      {"a deletion at the place a rename read otherwise took a followed file to counts for the file written where "
       "that rename left a node behind, which the stop then does not name",
       NssNameForm::kBackslash,
       {Makes("x"), Renames("x", "q\\sub"), Makes("q"), Writes("q\\sub/g", 28), Renames("q\\sub", "q/sub"),
        Makes("r"), Makes("r/s2"), Collects(), Renames("r/s2", "q\\sub"), Writes("q\\sub/g", 46),
        Renames("q", "p"), Deletes("p/sub/g"), Stops(0)}},
      {"a deletion of a directory that a file's name read otherwise leads through counts for the file, which the "
       "stop then does not name",
       NssNameForm::kSlash,
       {Makes("p"), Writes("p\\sub\\f", 1), Renames("p", "q"), Makes("q/sub"), DeletesDirectory("q/sub"),
        Stops(0)}},
      {"the stop names a moved file where the queue names a request of another file at the same path",
       NssNameForm::kSlash,
       {Makes("s/d"), Makes("p\\sub"), Makes("q"), Writes("p\\sub/f", 40), Writes("s/d/g", 14), Makes("r"),
        Makes("q/sub"), Writes("q/sub/g", 14), Renames("q", "p"), Collects(), Collects(), Collects(), Collects(),
        Collects(), Works(0), Collects(), Works(1), Deletes("s/d/g"), Renames("p\\sub", "x"),
        Writes("p/sub/g", 25), Renames("s/d", "s/e"), Renames("p/sub", "r/sub"), Works(1), Reloads(), Collects(),
        Reloads(), Renames("r/sub", "s/d"), Writes("s/e/g", 37), Stops(1)}},
      {"an infected file in a worker's hands, its directory renamed in the stop's last pass, is refused its "
       "action where it was, and named there once its volume has gone",
       NssNameForm::kSlash,
       {Makes("s/d"), WritesInfected("s/d/f", 18), Collects(), Collects(), Collects(), Collects(), Works(0), Works(0),
        Renames("s/d", "r"), Stops(2)}},
      {"of two checks of one file, the one opened first ends last and replaces what the later open saw, and the "
       "stop names the file checked as it stands",
       NssNameForm::kBackslash,
       {Writes("p\\sub\\f", 23), Writes("p\\sub\\f", 21), Collects(), Collects(), Works(0), Works(0), Collects(),
        Works(1), Writes("p\\sub\\f", 37), Works(1), Works(1), Works(0), Stops(2)}},
      {"a node that came back onto the node it left behind, merged with one moved uncertainly, takes the "
       "waiting request of the other's file where the first stands",
       NssNameForm::kBackslash,
       {Makes("p\\sub", "root"), Makes("s/d", "root"), Writes("p\\sub/g", 11), Collects(), Makes("q", "root"),
        Renames("p\\sub", "q/sub"), Collects(), Renames("q/sub", "p"), Makes("p/sub", "root"), Makes("p/s2", "root"),
        Renames("p/sub", "x"), Collects(), Collects(), Writes("p/s2/f", 19), Collects(), Collects(), Reloads(),
        Writes("s/d/g", 40), Renames("s/d", "x/s2"), Renames("x/s2", "s/d"), Stops(0)}},
      {"the same, the action refused after the stop's last pass, before the volume has gone",
       NssNameForm::kBackslash,
       {Makes("s/d"), WritesInfected("s/d/f", 18), Collects(), Collects(), Collects(), Collects(), Works(0), Works(0),
        Renames("s/d", "r"), Stops(1)}},
      {"a file a worker holds at another reading of its name, its directory renamed in the stop's last pass, is "
       "named where it stands",
       NssNameForm::kBackslash,
       {Writes("p\\sub\\f", 7), Makes("p", "user"), Deletes("p\\sub\\f"), WritesInfected("p/sub\\f", 27), Collects(),
        Collects(), Works(1), Works(1), Renames("p", "s/d"), Stops(1)}},
      {"a change listed at the stop, of a file a worker holds as it stands, is named by the stop and by the worker",
       NssNameForm::kSlash,
       {Makes("s/d", "root"), Renames("s/d", "p\\sub"), Collects(), Makes("s/e", "root"), Makes("x", "root"),
        Writes("s/e/g", 31), Writes("p\\sub/f", 48), Makes("s/d", "user"), Makes("p", "user"), Reloads(),
        Writes("s/d/g", 26), Collects(), Collects(), Collects(), Renames("s/d", "p/sub"), Collects(), Works(0),
        Renames("p", "x/s2"), Makes("p", "root"), WritesInfected("s/e/g", 21), Works(0), Renames("s/e", "p/sub"),
        Stops(1)}},
      {"a file the stop leaves to the worker that holds it, found at a reading of another followed file's name, is "
       "not found by that worker among its own file's places",
       NssNameForm::kSlash,
       {Writes("p\\sub\\f", 8), Collects(), Writes("p\\sub\\f", 43), Deletes("p\\sub\\f"), Writes("p\\sub\\f", 25),
        Makes("s/d", "root"), Collects(), Collects(), Collects(), Renames("s/d", "p\\sub"), Writes("p\\sub/f", 4),
        Collects(), Collects(), Renames("p\\sub", "x"), Works(0), Works(0), Makes("p", "user"),
        Writes("p/sub\\f", 11), Works(0), Collects(), Renames("p", "q"), Works(0), Works(0), Reloads(), Works(0),
        Collects(), Collects(), Collects(), WritesInfected("q/sub\\f", 36), Works(0), Works(0), Works(0),
        Renames("q", "p"), Stops(1)}},
      {"a follow-up's look that finds an older check's file standing counts as the latest check, and the check "
       "of the write after it does not replace it",
       NssNameForm::kBackslash,
       {Makes("p\\sub", "user"), Collects(), Writes("p\\sub\\f", 41), Reloads(), Renames("p\\sub", "p"), Collects(),
        Renames("p", "p\\sub"), Collects(), Collects(), Collects(), Collects(), Writes("p\\sub/g", 4),
        Writes("p\\sub/f", 38), Renames("p\\sub", "s/d"), Writes("p\\sub\\f", 18), Makes("q", "root"),
        Writes("q/f", 48), Renames("q", "p"), Works(1), Works(1), Reloads(), Collects(), Makes("q\\sub", "root"),
        Collects(), Works(1), Reloads(), Works(1), Works(1), Works(1), Works(1), Works(1), Collects(), Collects(),
        Collects(), Works(0), Works(0), Works(1), Reloads(), Renames("q\\sub", "s/e"), Works(0),
        Writes("p\\sub\\f", 2), Works(0), Works(0), Stops(0)}},
      {"a directory renamed out of the paths not scanned to a name read otherwise is not walked at the other "
       "reading where a walk not read yet holds its first reading",
       NssNameForm::kBackslash,
       {Makes("x", "root"), Writes("x/g", 5), Collects(), Makes("s/d", "root"), Collects(), Collects(),
        Renames("s/d", "x/sub"), Renames("x/sub", "s/d"), Collects(), Renames("s/d", "p"), Collects(),
        Renames("x", "p\\sub"), Reloads()}},
      {"the bound pushes out a file where the node its directory moved to stands, not where the node left behind "
       "still holds it, and a rename listed then takes it on",
       NssNameForm::kSlash,
       {Makes("q\\sub", "user"), DeletesDirectory("q\\sub"), Makes("p", "root"), Makes("q", "root"),
        Renames("p", "s/d"), Writes("q/g", 31), Renames("s/d", "p"), Makes("q\\sub", "user"), Collects(), Collects(),
        Collects(), Makes("p/sub", "root"), Collects(), Collects(), Renames("q", "p/s2"), Writes("q\\sub/f", 32),
        Collects(), Makes("x", "user"), Collects(), Renames("p/sub", "x/sub"), Collects(), Writes("x/sub/f", 41),
        Renames("x", "q"), Writes("q/sub/g", 46), Collects(), WritesInfected("q/g", 36), Renames("q", "x"),
        Collects(), Collects(), Renames("q\\sub", "s/d"), Writes("x/sub/g", 44)},
       true},
      {"a follow-up's look for a deleted file fails where a user has made a file since and moved it on",
       NssNameForm::kSlash,
       {Writes("p\\sub\\f", 1), Makes("p\\sub", "root"), Renames("p\\sub", "x"), Collects(),
        DeletesDirectory("x"), Collects(), Deletes("p\\sub\\f"), Collects(), Works(1), Collects(), Works(1),
        Collects(), Collects(), Makes("x", "user"), Writes("x/f", 1), Renames("x", "r")}},
      {"a file's deletion listed at a name that reaches it through a node left behind counts for it",
       NssNameForm::kSlash,
       {Makes("q", "root"), Writes("q/g", 24), Makes("r", "user"), Renames("q", "p\\sub"), Renames("r", "q\\sub"),
        Renames("q\\sub", "p"), Renames("p", "q\\sub"), Deletes("p\\sub/g"), Collects(), Renames("p\\sub", "r")}},
      {"a file's deletion listed through a node left behind does not count where a rename listed after it took its "
       "other place away",
       NssNameForm::kSlash,
       {Writes("p\\sub\\f", 18), Deletes("p\\sub\\f"), Writes("p\\sub\\f", 39), Deletes("p\\sub\\f"),
        Makes("x", "user"), Collects(), Writes("p\\sub\\f", 42), Writes("p\\sub\\f", 3), Deletes("p\\sub\\f"),
        Makes("p\\sub", "user"), Makes("x/s2", "user"), Collects(), Collects(), Makes("q\\sub", "root"),
        Renames("x", "q"), Makes("s/e", "root"), Collects(), Collects(), Writes("q/s2/g", 17), Writes("s/e/f", 47),
        Collects(), Collects(), Collects(), Renames("q", "p"), Renames("p", "q"), Collects(), Collects(), Collects(),
        Collects(), Collects(), Writes("q/g", 46), Collects(), Collects(), Makes("p", "user"),
        WritesInfected("p/g", 16), Collects(), Deletes("p/g"), Collects(), Collects(), Collects(), Renames("q", "s/d"),
        Stops(0)}},
      {"a request that stays at its path, where nothing stands at the stop, is named where the renames put its "
       "file's name",
       NssNameForm::kBackslash,
       {Makes("q", "user"), Writes("q/f", 15), Writes("p\\sub\\f", 45), Renames("q", "s/e"), Collects(), Collects(),
        Writes("s/e/f", 1), Collects(), Collects(), Works(1), Works(1), Works(0), Writes("s/e/f", 27), Works(0),
        Renames("s/e", "q"), Collects(), Collects(), Collects(), Works(0), Collects(), Works(0), Renames("q", "s/e"),
        Reloads(), Works(0), Renames("s/e", "r"), Collects(), Renames("r", "q"), Stops(1)}},
      {"a directory released from the paths not scanned, read empty where a rename not listed yet had put another, "
       "is read again where the rename listed next puts it",
       NssNameForm::kSlash,
       {Makes("x", "user"), Makes("x/s2", "user"), Writes("x/s2/g", 17), Collects(), Reloads(), Makes("p", "user"),
        Collects(), Renames("x", "p/sub"), Collects(), Renames("p/sub/s2", "p/s2"), Collects(), Collects(),
        Renames("p/s2", "q\\sub"), Makes("p/s2", "user")}},
      {"a lookup's miss at a place a rename gave a file read otherwise fails nothing once its deletion is listed "
       "elsewhere (its own quarantine)",
       NssNameForm::kSlash,
       {Makes("x", "root"), WritesInfected("p\\sub\\f", 43), Collects(), Makes("p", "root"), Reloads(), Works(0),
        Makes("p/sub", "root"), Collects(), Reloads(), Renames("p/sub", "q"), Renames("q", "x/sub"),
        Renames("x/sub", "q"), Makes("x/s2", "user"), Collects(), Collects(), Collects(), Collects(), Collects(),
        Works(0), Collects(), Works(0), Collects(), Writes("q/f", 25)}},
  };
  // Every case is replayed as written on its own fresh pipeline and reported on its own, so one
  // failing case does not hide the others.
  for (const auto& c : cases) {
    ExpectNothingWrong(c.fault, c.steps, c.form, c.small_bound);
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex

