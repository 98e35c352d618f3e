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
      {"an answer naming no key is taken in order", {{0, 0, "old"}, {'i', 2, "ip"}}, 2, true, "old", 1, 0},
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
