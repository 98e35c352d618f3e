// The store answers of an ESP device, kept with their keys: a read takes its
// own key's answer, never another's.
#include "core/store_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

struct StoreAnswerHeld {
  char id;  // 0: names no key
  uint8_t key;
  std::string payload;
};
struct StoreAnswerCase {
  const char* name;
  std::vector<StoreAnswerHeld> held;
  uint8_t key;  // read as an integer
  bool found;
  std::string payload;
  size_t left;    // answers left after the take
  int dropLines;  // answers dropped, each logged
};

TEST(StoreAnswers, AReadTakesItsOwnKeysAnswerOnly) {
  const StoreAnswerCase cases[] = {
      {"its own answer", {{'i', 2, "ip"}}, 2, true, "ip", 0, 0},
      {"a late answer to another key ahead of it", {{'i', 5, "hf"}, {'i', 0, "serial"}, {'i', 2, "ip"}}, 0, true,
       "serial", 1, 1},
      {"a text answer of the same key", {{'s', 0, "nick"}, {'i', 0, "serial"}}, 0, true, "serial", 0, 1},
      {"only answers to other keys", {{'i', 5, "hf"}, {'i', 3, "mask"}}, 2, false, "", 0, 2},
      {"nothing held", {}, 2, false, "", 0, 0},
      {"an answer naming no key and no command is taken in order", {{0, 0, "old"}, {'i', 2, "ip"}}, 2, true, "old", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    TStoreAnswers answers;
    for (const auto& h : c.held) {
      if (h.id == 0)
        answers.AddUnkeyed(h.payload);
      else
        answers.Add(static_cast<uint8_t>(h.id), h.key, h.payload);
    }
    std::string payload = "stale";
    EXPECT_EQ(answers.Take('i', c.key, payload, log.id(), "Reader"), c.found);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(answers.Count(), c.left);
    EXPECT_EQ(log.count("Reader: answer for "), c.dropLines);
  }
  testsupport::LogCapture log;
  TStoreAnswers answers;
  answers.Add('s', 0, "nick");
  std::string payload;
  answers.Take('i', 0, payload, log.id(), "Reader");
  EXPECT_TRUE(log.has("WARN:  Reader: answer for s 0 dropped (reading i 0)"));
}

// An answer that names no key ("q" or "v") belongs to the oldest command
// still owed an answer, since the device answers in order: a store read
// gets its key, another tools command's answer is no store answer. After a
// store write or erase, nothing the device said of the key before it is
// given to a read, held or still on its way; a clear drops what is held and
// what is still owed to reads sent before it.
TEST(StoreAnswers, AnswersNamingNoKeyBelongToTheCommandsInTheOrderSent) {
  const std::string readI2("\x85" "Ei\x02", 4), readI3("\x85" "Ei\x03", 4), readS0("\x85" "Es\x00", 4);
  const std::string writeI2("\x85%i\x02\x0A\x01\x02\x03", 8), erase("\x85\x24", 2), status("\x85\x42\x01", 3);
  using Kept = TStoreAnswers::Kept;
  struct Step {
    enum { Sent, NotSent, Unkeyed, Keyed, Clear } what;
    std::string bytes;  // command or payload
    Kept kept = Kept::Held;
    char id = 0;
    uint8_t key = 0;
  };
  struct Take {
    char id;
    uint8_t key;
    std::string payload;  // empty: none
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<Take> takes;
  } rows[] = {
      {"in order, by key",
       {{Step::Sent, readI2}, {Step::Sent, readI3}, {Step::Sent, readS0}, {Step::Unkeyed, "ip"}, {Step::Unkeyed, "mask"},
        {Step::Unkeyed, "nick"}},
       {{'s', 0, "nick"}, {'i', 2, ""}}},
      {"another tools command's answer is no store answer",
       {{Step::Sent, status}, {Step::Sent, readI2}, {Step::Unkeyed, "users", Kept::NotAStoreAnswer},
        {Step::Unkeyed, "ip"}},
       {{'i', 2, "ip"}}},
      {"a write makes the held answer stale",
       {{Step::Sent, readI2}, {Step::Unkeyed, "old"}, {Step::Sent, writeI2}, {Step::Sent, readI2},
        {Step::Unkeyed, "new"}},
       {{'i', 2, "new"}}},
      {"a write makes the answer on its way stale",
       {{Step::Sent, readI2}, {Step::Sent, writeI2}, {Step::Sent, readI2}, {Step::Unkeyed, "old", Kept::Stale},
        {Step::Unkeyed, "new"}},
       {{'i', 2, "new"}}},
      {"a write makes a keyed answer on its way stale",
       {{Step::Sent, readI2}, {Step::Sent, writeI2}, {Step::Sent, readI2}, {Step::Keyed, "old", Kept::Stale, 'i', 2},
        {Step::Keyed, "new", Kept::Held, 'i', 2}},
       {{'i', 2, "new"}}},
      {"a write of another key leaves the answer",
       {{Step::Sent, readI2}, {Step::Sent, std::string("\x85%i\x03\x00\x00\x00\x00", 8)}, {Step::Unkeyed, "ip"}},
       {{'i', 2, "ip"}}},
      {"an erase makes every answer stale",
       {{Step::Sent, readI2}, {Step::Sent, readI3}, {Step::Unkeyed, "ip"}, {Step::Sent, erase},
        {Step::Unkeyed, "mask", Kept::Stale}},
       {{'i', 2, ""}, {'i', 3, ""}}},
      {"a clear drops what reads before it are still owed",
       {{Step::Sent, readI2}, {Step::Clear, ""}, {Step::Sent, readI2}, {Step::Unkeyed, "before", Kept::Stale},
        {Step::Unkeyed, "after"}},
       {{'i', 2, "after"}}},
      {"a command not sent is owed nothing",
       {{Step::Sent, readI3}, {Step::Sent, readI2}, {Step::NotSent, readI2}, {Step::Unkeyed, "mask"}},
       {{'i', 3, "mask"}}},
      {"a keyed answer ends the commands ahead of it, whose answers were lost",
       {{Step::Sent, readI3}, {Step::Sent, readI2}, {Step::Keyed, "ip", Kept::Held, 'i', 2}, {Step::Sent, readS0},
        {Step::Unkeyed, "nick"}},
       {{'s', 0, "nick"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture log;
    TStoreAnswers answers;
    for (const auto& step : row.steps) {
      switch (step.what) {
        case Step::Sent: answers.CommandSent(step.bytes); break;
        case Step::NotSent: answers.CommandNotSent(step.bytes); break;
        case Step::Clear: answers.Clear(); break;
        case Step::Unkeyed: EXPECT_EQ(answers.AddUnkeyed(step.bytes), step.kept) << step.bytes; break;
        case Step::Keyed:
          EXPECT_EQ(answers.Add(static_cast<uint8_t>(step.id), step.key, step.bytes), step.kept) << step.bytes;
          break;
      }
    }
    for (const auto& t : row.takes) {
      std::string payload;
      EXPECT_EQ(answers.Take(static_cast<uint8_t>(t.id), t.key, payload, log.id(), "Reader"), !t.payload.empty());
      EXPECT_EQ(payload, t.payload);
    }
  }
}

// A new session owes nothing: an answer after it names no command.
TEST(StoreAnswers, AResetForgetsWhatWasOwed) {
  testsupport::LogCapture log;
  TStoreAnswers answers;
  answers.CommandSent(std::string("\x85" "Ei\x03", 4));
  answers.Reset();
  EXPECT_EQ(answers.AddUnkeyed("x"), TStoreAnswers::Kept::Held);
  std::string payload;
  EXPECT_TRUE(answers.Take('i', 2, payload, log.id(), "Reader"));
  EXPECT_EQ(payload, "x");
}

// Answers nobody takes (the library's callers read the tools ring) stay
// bounded: the oldest go.
TEST(StoreAnswers, AnswersNobodyTakesAreBounded) {
  testsupport::LogCapture log;
  TStoreAnswers answers;
  for (size_t n = 0; n < TStoreAnswers::kMaxHeld + 3; ++n) answers.Add('i', 9, std::to_string(n));
  EXPECT_EQ(answers.Count(), TStoreAnswers::kMaxHeld);
  std::string payload;
  ASSERT_TRUE(answers.Take('i', 9, payload, log.id(), "Reader"));
  EXPECT_EQ(payload, "3");
  answers.Clear();
  EXPECT_EQ(answers.Count(), 0u);
}

}  // namespace
