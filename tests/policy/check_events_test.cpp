// The check events: which event a result code selects under the default and
// changed actions, which actions each event refuses, and the keys the table
// registers.
#include "nss/policy/qx_check_events.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/conf_parser.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::PolicyLogMessages;
using test_support::SyslogCapture;
typedef std::vector<std::string> Lines;
typedef std::map<std::string, std::string> ActionTexts;

// A linear search by name. It throws logic_error instead of returning null, so a misspelt name in
// a case fails the test at once.
QxCheckEvent& Event(QxCheckEvents& events, const std::string& name) {
  for (QxCheckEvent* event : events.m_events) {
    if (event->m_name == name) return *event;
  }
  throw std::logic_error("no event " + name);
}

// Sets the configured texts as the parser would and resolves them.
void Configure(QxCheckEvents& events, const ActionTexts& texts) {
  // Assigns the texts without checking them. ApplyActions then turns each text into an action and
  // throws on the first text it refuses.
  for (const auto& text : texts) Event(events, text.first).m_action_text = text.second;
  events.ApplyActions();
}

// Row order matters, because Select keeps the earlier row when weights are equal. Infected and
// ProcessingError have mask 0, so no code selects them; they are reached through Infected() and
// ProcessingError().
TEST(QxCheckEvents, TableInOrderWithDefaultsMasksAndFlags) {
  struct Row {
    const char* name;
    const char* action;
    uint32_t mask;
    uint32_t flags;
  };
  const Row rows[] = {
      {"Incurable", "quarantine", 0xA0, 2},
      {"Suspicious", "quarantine", 0x40, 0},
      {"Infected", "cure", 0, 3},
      {"Adware", "quarantine", 0x400000, 0},
      {"Dialers", "quarantine", 0x800000, 0},
      {"Jokes", "report", 0x1000000, 0},
      {"Riskware", "report", 0x2000000, 0},
      {"Hacktools", "report", 0x4000000, 0},
      {"ArchiveRestriction", "quarantine", 0x46000, 0},
      {"DaemonError", "quarantine", 0x8017, 0},
      {"SkipObject", "report", 0x1E08, 0},
      {"ProcessingError", "report", 0, 0},
  };
  QxCheckEvents events;
  // The table must hold exactly these twelve events in this order.
  ASSERT_EQ(sizeof rows / sizeof rows[0], events.m_events.size());
  for (size_t i = 0; i < events.m_events.size(); ++i) {
    const QxCheckEvent& event = *events.m_events[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].name, event.m_name);
    EXPECT_EQ(rows[i].action, event.m_action_text);
    EXPECT_EQ(rows[i].action, event.m_default_action);
    EXPECT_STREQ(rows[i].action, event.m_action->Name());
    EXPECT_EQ(rows[i].mask, event.m_mask);
    EXPECT_EQ(rows[i].flags, event.m_flags);
  }
  EXPECT_EQ("Infected", events.Infected()->m_name);
  EXPECT_EQ("ProcessingError", events.ProcessingError()->m_name);
}

struct SelectCase {
  int code;
  ActionTexts actions;
  const char* selected;  // null: no event
  Lines debug;
};

// Every event whose mask shares a bit with the code is logged, in table order, with its configured
// text, and the heaviest action wins. For example, 0x2008 matches ArchiveRestriction (0x46000
// holds 0x2000) and SkipObject (0x1E08 holds 0x8), and quarantine (4) beats report (2). With 0x60,
// Incurable (via 0x20) and Suspicious (via 0x40) are both quarantine, so the earlier Incurable
// wins. The "REMOVE" case shows that weights ignore the case of the text.
TEST(QxCheckEvents, SelectPicksTheHeaviestMatchingEventFirstInTableOrder) {
  const SelectCase cases[] = {
      {0xA0, {}, "Incurable", {"Incurable = quarantine matched with 0xa0"}},
      {0x60,
       {},
       "Incurable",
       {"Incurable = quarantine matched with 0x60", "Suspicious = quarantine matched with 0x60"}},
      {0x60,
       {{"Suspicious", "remove"}},
       "Suspicious",
       {"Incurable = quarantine matched with 0x60", "Suspicious = remove matched with 0x60"}},
      {0x60,
       {{"Incurable", "REMOVE"}, {"Suspicious", "remove"}},
       "Incurable",
       {"Incurable = REMOVE matched with 0x60", "Suspicious = remove matched with 0x60"}},
      {0x40, {}, "Suspicious", {"Suspicious = quarantine matched with 0x40"}},
      {0x400000, {}, "Adware", {"Adware = quarantine matched with 0x400000"}},
      {0x800000, {}, "Dialers", {"Dialers = quarantine matched with 0x800000"}},
      {0x1000000, {}, "Jokes", {"Jokes = report matched with 0x1000000"}},
      {0x2000000, {}, "Riskware", {"Riskware = report matched with 0x2000000"}},
      {0x4000000, {}, "Hacktools", {"Hacktools = report matched with 0x4000000"}},
      {0x2000, {}, "ArchiveRestriction", {"ArchiveRestriction = quarantine matched with 0x2000"}},
      {0x40000, {}, "ArchiveRestriction", {"ArchiveRestriction = quarantine matched with 0x40000"}},
      {0x8000, {}, "DaemonError", {"DaemonError = quarantine matched with 0x8000"}},
      {0x10, {}, "DaemonError", {"DaemonError = quarantine matched with 0x10"}},
      {0x8, {}, "SkipObject", {"SkipObject = report matched with 0x8"}},
      // quarantine (4) outweighs report (2) ...
      {0x2008,
       {},
       "ArchiveRestriction",
       {"ArchiveRestriction = quarantine matched with 0x2008",
        "SkipObject = report matched with 0x2008"}},
      // ... remove (5) outweighs quarantine ...
      {0x2008,
       {{"SkipObject", "remove"}},
       "SkipObject",
       {"ArchiveRestriction = quarantine matched with 0x2008",
        "SkipObject = remove matched with 0x2008"}},
      // ... and on equal weight the earlier row stays.
      {0x2008,
       {{"SkipObject", "Quarantine"}},
       "ArchiveRestriction",
       {"ArchiveRestriction = quarantine matched with 0x2008",
        "SkipObject = Quarantine matched with 0x2008"}},
      {0x1000020,
       {},
       "Incurable",
       {"Incurable = quarantine matched with 0x1000020", "Jokes = report matched with 0x1000020"}},
      {0x1000020,
       {{"Jokes", "remove"}},
       "Jokes",
       {"Incurable = quarantine matched with 0x1000020", "Jokes = remove matched with 0x1000020"}},
      {0x40, {{"Suspicious", "pass"}}, "Suspicious", {"Suspicious = pass matched with 0x40"}},
      // The top bit makes the code negative; it is written as the unsigned
      // word.
      {static_cast<int>(0x80000020u),
       {},
       "Incurable",
       {"Incurable = quarantine matched with 0x80000020"}},
      // Every bit: all events but Infected and ProcessingError match.
      {-1,
       {{"Hacktools", "remove"}},
       "Hacktools",
       {"Incurable = quarantine matched with 0xffffffff",
        "Suspicious = quarantine matched with 0xffffffff",
        "Adware = quarantine matched with 0xffffffff",
        "Dialers = quarantine matched with 0xffffffff", "Jokes = report matched with 0xffffffff",
        "Riskware = report matched with 0xffffffff", "Hacktools = remove matched with 0xffffffff",
        "ArchiveRestriction = quarantine matched with 0xffffffff",
        "DaemonError = quarantine matched with 0xffffffff",
        "SkipObject = report matched with 0xffffffff"}},
      // Codes of bits in no mask select nothing and log nothing.
      {0, {}, nullptr, {}},
      {0x100000, {}, nullptr, {}},
      {0x100, {}, nullptr, {}},
      {0x80000, {}, nullptr, {}},
      {0x10000000, {}, nullptr, {}},
      {0x20000000, {}, nullptr, {}},
      {0x10000 | 0x20000 | 0x8000000 | 0x40000000, {}, nullptr, {}},
  };
  // A fresh table for each case keeps configured actions from carrying into the next case.
  for (const SelectCase& c : cases) {
    // The code is printed in hex so that a failing case can be matched to its row.
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << c.code);
    QxCheckEvents events;
    Configure(events, c.actions);
    SyslogCapture log;
    const QxCheckEvent* selected = events.Select(c.code);
    if (c.selected == nullptr) {
      EXPECT_EQ(nullptr, selected);
    } else {
      ASSERT_NE(nullptr, selected);
      EXPECT_EQ(c.selected, selected->m_name);
    }
    EXPECT_EQ(c.debug, PolicyLogMessages(log, "DEBUG"));
  }
}

TEST(QxCheckEvents, SelectWritesNoLineWhenDebugIsOff) {
  QxCheckEvents events;
  // The previous level is saved and restored so that later tests keep their logging level. At
  // Info, Select still chooses but writes nothing.
  const int level = base::Log.GetLevel();
  base::Log.SetLevel(base::kLogInfo);
  SyslogCapture log;
  const QxCheckEvent* selected = events.Select(0x60);
  base::Log.SetLevel(level);
  ASSERT_NE(nullptr, selected);
  EXPECT_EQ("Incurable", selected->m_name);
  EXPECT_TRUE(log.Texts().empty());
}

struct ActionCase {
  const char* event;
  const char* text;
  const char* error;  // null: accepted
};

// Action names are matched without regard to case, but surrounding spaces are not trimmed, and an
// empty text is refused. A refused text leaves m_action as it was before the call.
TEST(QxCheckEvent, SetActionRefusesUnknownAndForbiddenTextsKeepingTheOldAction) {
  const ActionCase cases[] = {
      {"Infected", "PASS", "you can`t use PASS action in Infected"},
      {"Infected", "Report", "you can`t use Report action in Infected"},
      {"Incurable", "pass", "you can`t use pass action in Incurable"},
      {"Incurable", "cure", "you can`t use cure action in Incurable"},
      {"Suspicious", "Cure", "you can`t use cure action in Suspicious"},
      {"ProcessingError", "cure", "you can`t use cure action in ProcessingError"},
      {"Jokes", " report", "wrong action value:  report"},
      {"Jokes", "report ", "wrong action value: report "},
      {"Jokes", "", "wrong action value: "},
      {"Jokes", "delete", "wrong action value: delete"},
      {"Infected", "cure", nullptr},
      {"Infected", "Remove", nullptr},
      {"Incurable", "remove", nullptr},
      {"Jokes", "PASS", nullptr},
      {"ProcessingError", "pass", nullptr},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " := '" + c.text + "'");
    QxCheckEvents events;
    QxCheckEvent& event = Event(events, c.event);
    const boost::shared_ptr<QxAction> before = event.m_action;
    event.m_action_text = c.text;
    if (c.error == nullptr) {
      event.SetAction();
      // EXPECT_EQ compares shared pointers here. It passes only if Create returns one shared
      // instance per action name, whatever the case of the text.
      EXPECT_EQ(QxAction::Create(c.text), event.m_action);
      continue;
    }
    try {
      event.SetAction();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(c.error, e.what());
    }
    EXPECT_EQ(before, event.m_action);
  }
}

// Quarantine and remove pass validation for every event, including Infected and ProcessingError.
TEST(QxCheckEvent, QuarantineAndRemoveAreAcceptedEverywhere) {
  for (const char* text : {"Quarantine", "REMOVE"}) {
    QxCheckEvents events;
    for (QxCheckEvent* event : events.m_events) event->m_action_text = text;
    EXPECT_NO_THROW(events.ApplyActions()) << text;
    for (QxCheckEvent* event : events.m_events) {
      EXPECT_EQ(QxAction::Create(text), event->m_action) << event->m_name;
    }
  }
}

// ActionTexts is a map, so Configure assigns all three texts before ApplyActions runs.
// ApplyActions resolves them in table order: Suspicious (row 2) gets remove, Adware (row 4)
// throws, and Dialers (row 5) keeps quarantine despite its text.
TEST(QxCheckEvents, ApplyActionsStopsAtTheFirstRefusedText) {
  QxCheckEvents events;
  const boost::shared_ptr<QxAction> quarantine = QxAction::Create("quarantine");
  try {
    Configure(events, {{"Suspicious", "remove"}, {"Adware", "bogus"}, {"Dialers", "remove"}});
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("wrong action value: bogus", e.what());
  }
  EXPECT_EQ(QxAction::Create("remove"), Event(events, "Suspicious").m_action);
  EXPECT_EQ(quarantine, Event(events, "Adware").m_action);
  EXPECT_EQ(quarantine, Event(events, "Dialers").m_action);
}

// The constructor takes name, action, mask and flags. It refuses an empty name, flag value 4, an
// unknown action, and cure when the flags do not allow it.
TEST(QxCheckEvent, ConstructorGuards) {
  struct Case {
    const char* name;
    const char* action;
    uint32_t flags;
    const char* error;
  };
  const Case cases[] = {
      {"", "pass", 0, "QxCheckEvent: you can`t use empty event name"},
      {"Mine", "pass", 4, "QxCheckEvent: wrong flag setting"},
      {"Mine", "cure", 0, "you can`t use cure action in Mine"},
      {"Mine", "nothing", 0, "wrong action value: nothing"},
  };
  for (const Case& c : cases) {
    try {
      QxCheckEvent event(c.name, c.action, 0x1, c.flags);
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(c.error, e.what());
    }
  }
  // With kCureAllowed the constructor accepts the event. Matches holds for any shared bit: 0x3
  // matches 0x2 but not 0x4.
  const QxCheckEvent event("Mine", "Report", 0x3, QxCheckEvent::kCureAllowed);
  EXPECT_EQ(QxAction::Create("report"), event.m_action);
  EXPECT_TRUE(event.Matches(0x2));
  EXPECT_FALSE(event.Matches(0x4));
}

// Keys are matched without regard to case, and the quoted value is stored unquoted. m_action keeps
// the built-in default until ApplyActions resolves the stored text, and a key for no event is
// refused.
TEST(QxCheckEvents, RegistersOneStringKeyPerEventDefaultingToItsBuiltInAction) {
  QxCheckEvents events;
  auto parser = boost::make_shared<ConfParser>(nullptr);
  events.RegisterOptions(parser);
  for (QxCheckEvent* event : events.m_events) {
    SCOPED_TRACE(event->m_name);
    // Keys are matched without regard to case; the text is stored, not
    // resolved, until ApplyActions.
    EXPECT_TRUE(parser->SetNewVal("ACTIONS/" + event->m_name, "\"remove\""));
    EXPECT_EQ("remove", event->m_action_text);
    EXPECT_STREQ(event->m_default_action.c_str(), event->m_action->Name());
  }
  EXPECT_FALSE(parser->SetNewVal("Actions/Unknown", "remove"));
  events.ApplyActions();
  EXPECT_EQ(QxAction::Create("remove"), events.Infected()->m_action);
}

}  // namespace
}  // namespace nss
}  // namespace quvex
