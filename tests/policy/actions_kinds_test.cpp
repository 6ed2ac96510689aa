// The action kinds: names, weights, order and the shared instances of Create.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "nss/policy/qx_actions.h"

namespace quvex {
namespace nss {
namespace {

// The kinds run from 1 for pass to 5 for remove, and any case spelling gives the lower-case name.
TEST(QxActionCreate, ResolvesEveryNameWithoutRegardToCase) {
  struct Case {
    const char* text;
    const char* name;
    int32_t kind;
  };
  const Case cases[] = {
      {"pass", "pass", 1},           {"PASS", "pass", 1},
      {"Report", "report", 2},       {"cure", "cure", 3},
      {"Quarantine", "quarantine", 4}, {"REMOVE", "remove", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto action = QxAction::Create(c.text);
    ASSERT_TRUE(action);
    EXPECT_STREQ(c.name, action->Name());
    EXPECT_EQ(c.kind, action->Kind());
  }
}

// The same kind gives the same pointer, whatever the case, and "CURE" gives a QxCureAction.
TEST(QxActionCreate, HandsOutOneSharedInstancePerKind) {
  EXPECT_EQ(QxAction::Create("Report").get(), QxAction::Create("report").get());
  EXPECT_NE(QxAction::Create("report").get(), QxAction::Create("remove").get());
  EXPECT_NE(nullptr,
            dynamic_cast<QxCureAction*>(QxAction::Create("CURE").get()));
}

// No trimming or prefix matching: surrounding spaces, a trailing newline, the empty text or a
// partial name are all refused, and the message carries the text unchanged.
TEST(QxActionCreate, RefusesAnyOtherTextWithTheTextAsGiven) {
  for (const std::string text : {" report", "report ", "", "delete", "rep",
                                 "reportx", "pass\n"}) {
    SCOPED_TRACE(text);
    try {
      QxAction::Create(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ("wrong action value: " + text, e.what());
    }
  }
}

// The weights order pass, then report, then remove, and an instance from Create compares equal to
// a local one of the same kind.
TEST(QxActionOrder, ComparesByWeight) {
  const QxPassAction pass;
  const QxReportAction report;
  const QxRemoveAction remove;
  EXPECT_LT(pass, report);
  EXPECT_GT(remove, report);
  EXPECT_LE(report, report);
  EXPECT_EQ(report, *QxAction::Create("report"));
  EXPECT_NE(report, remove);
}

}  // namespace
}  // namespace nss
}  // namespace quvex
