// The rule for the reports a CAN outage cut (can_cut_watch.h), over random
// report streams, cut points and queue states. A device sends its reports
// in CAN pieces; each outage loses the bytes from a cut point on until the
// device goes on at a piece boundary (with the rest of the cut report, or
// with a later report). The reader meets each outage after it has read some
// of the pieces that arrived before it; the rest it reads after the restart,
// all of them before it finds the adapter's queue empty. An outage may also
// be an adapter pulled out: the pieces it still held are lost, so the
// device's bytes after it may begin inside a report whose start went with
// them, and back, the adapter may find its queue empty before the device's
// first piece. After its last outage a device may go quiet (heartbeats
// only).
//
// What must come out: every report whose bytes all arrived, once and in
// order, and nothing else (no report made of two reports' bytes); one that
// came after the queue was found empty since the last outage by the next
// empty queue (not held back past the read cycle it came in). A report that
// did not arrive whole may come in its place where the bytes that arrived
// are its own (only its end byte lost; reports of one kind beginning
// alike). Where the bytes cannot tell a cut report's start and the next
// report's head from one whole report (the cut report's length, check sum,
// escape count and end byte all fit), the rule drops them: such sequences
// are counted, and there only "nothing made up" is asserted. After a pulled
// adapter, such bytes may come as a report (nothing shows that they are the
// rest of another one), and the report after the rest of one that lost its
// start and its end may go with it.
//
// Seeded: TRELVOR_CUT_SEED=<n> starts the sequences at seed n,
// TRELVOR_CUT_SEQUENCES=<n> runs n of them; a failure prints its seed.
#include "library/devices/can/can_cut_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/byte_string.h"
#include "core/readers/report_device.h"
#include "core/wire_constants.h"
#include "tests/library/devices/can/can_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"

namespace cantest {
namespace {

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* s = std::getenv(name);
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : fallback;
}

// ---- Legacy frames, read here apart from the program's own reading

// The payload of the frame at the start of bytes when its escape count,
// length, escapes and check sum agree; len gets its length without end byte.
std::optional<std::string> OracleFrame(std::string_view bytes, size_t& len) {
  if (bytes.size() < 2) return std::nullopt;
  const uint8_t e = static_cast<uint8_t>(bytes[0]);
  uint32_t l = static_cast<uint8_t>(bytes[1]);
  if (l <= 3) l += 256;
  len = l + e + 1;
  if (bytes.size() < len || e >= 0xBD || l == 0xBD || l == 0xBE || l == 0xBF) return std::nullopt;
  std::string body(1, bytes[1]);
  for (size_t i = 2; i < len; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b == 0xBC && i + 1 < len)
      b = static_cast<uint8_t>(static_cast<uint8_t>(bytes[++i]) - 4);
    else if (b >= 0xBC && b <= 0xBF)
      return std::nullopt;
    body.push_back(static_cast<char>(b));
  }
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  if (body.size() >= 2 && (static_cast<uint8_t>(body[1]) & 0x80) != 0) sum &= 0x7F;
  if (sum != 0 || body.size() != l || body.size() < 4) return std::nullopt;
  return body.substr(1, body.size() - 2);
}

// The ESP frame at the start of bytes when its magic, value count and byte
// sum agree.
std::optional<std::string> OracleEspFrame(std::string_view bytes) {
  if (bytes.size() < kEspHeaderSize || bytes.substr(0, kEspMagic.size()) != kEspMagic) return std::nullopt;
  const uint8_t count = static_cast<uint8_t>(bytes[5]);
  const size_t size = kEspHeaderSize + kEspValueSize * count;
  if (count > kEspMaxValueCount || bytes.size() < size) return std::nullopt;
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(bytes[i]));
  if (sum != 0) return std::nullopt;
  return std::string(bytes.substr(0, size));
}

// The reports a ring holds, as a report reader takes them; an unfinished
// frame at the end waits (it is none); a frame that is no good ends the
// list with "?".
std::vector<std::string> RingReports(const std::string& ring) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 2 <= ring.size()) {
    size_t len = 0;
    const auto payload = OracleFrame(std::string_view(ring).substr(at), len);
    if (!payload) {
      if (ring.size() - at >= len) out.push_back("? frame " + AnsiToHex(ring.substr(at, len)));
      break;
    }
    out.push_back(*payload);
    at += len;
    if (at < ring.size() && IsLegacyEndByte(static_cast<uint8_t>(ring[at]))) ++at;
  }
  return out;
}

// ---- A device's stream through outages, as the reader reads it

struct Step {
  enum Kind { Piece, Outage, QueueEmpty } kind;
  std::string bytes;
};

struct Sequence {
  std::vector<bool> intact;  // every byte of the frame arrived
  bool unprovable = false;   // a cut frame's start reads whole with the next bytes
  // Frames that may be missing though they arrived whole: the first after
  // a frame that lost its start and its end (nothing shows where its rest
  // stops).
  std::set<size_t> mayMiss;
  // Reports read from a cut frame's start on, where the bytes after it are
  // the rest of a frame whose start went with a pulled adapter: nothing
  // shows that they are not the cut frame's own rest.
  std::vector<std::string> mayComeMadeUp;
  // Per frame: the step (an empty queue) by which it must be out, when all
  // its pieces came after the queue was found empty since the outage before
  // them; npos else.
  std::vector<size_t> dueBy;
  // What was drawn, counted over the run: an adapter pulled with pieces
  // still queued; the device's bytes after it beginning inside a frame
  // whose start went with the adapter; the device quiet after its last
  // outage (heartbeats only) but for the frame it went on with and one more;
  // a frame that lost its start and its end, but not all between.
  bool pulled = false, headLost = false, quiet = false, tailCutAgain = false;
  std::vector<Step> steps;
  std::vector<std::vector<std::string>> stretches;  // the pieces between outages
  std::string text;                                 // what was drawn, for a failure
};

// pulls: an outage may also be a pulled adapter, which loses the pieces it
// still held (the reader had not read them yet); it comes back with its
// queue empty, and the device may go quiet after the frame it went on with.
Sequence Draw(std::mt19937& rng, const std::vector<std::string>& frames, bool esp, bool pulls = false) {
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  Sequence s;
  std::vector<size_t> starts;
  std::string stream;
  for (const auto& f : frames) {
    starts.push_back(stream.size());
    stream += f;
  }
  starts.push_back(stream.size());
  // Outages: each loses the bytes from its cut point to where the device
  // goes on (the cut point itself: its rest came after all).
  struct Outage {
    size_t cut, resume;
  };
  std::vector<Outage> outages;
  size_t from = 0;
  for (size_t i = pick(1, 3); i > 0 && from < stream.size(); --i) {
    size_t cut = pick(from, stream.size() - 1);
    if (esp) cut -= cut % kEspValueSize;
    cut = std::max(cut, from);
    size_t resume = cut;
    if (pick(0, 3) != 0) {
      size_t k = 0;
      while (starts[k] < cut) ++k;
      if (pick(0, 2) == 0 && k < frames.size()) ++k;
      resume = starts[k];
    }
    outages.push_back({cut, resume});
    s.text += " outage " + std::to_string(cut) + ".." + std::to_string(resume);
    from = resume;
  }
  // A quiet device sends, after its last outage, only the frame it goes on
  // with and one more; the frames after them are never sent.
  size_t streamEnd = stream.size();
  if (pulls && !outages.empty() && pick(0, 3) == 0) {
    size_t k = 0;
    while (k < frames.size() && starts[k + 1] <= outages.back().resume) ++k;
    streamEnd = std::max(outages.back().resume, starts[std::min(k + 2, frames.size())]);
    s.quiet = streamEnd < stream.size();
    if (s.quiet) s.text += " quiet from " + std::to_string(streamEnd);
  }
  // The pieces of each stretch (a going-on begins a piece), and where each
  // begins in the stream.
  std::vector<std::string> pieces;
  std::vector<size_t> pieceAt, stretchEnd;
  size_t at = 0;
  for (size_t seg = 0; seg <= outages.size(); ++seg) {
    const size_t end = seg < outages.size() ? outages[seg].cut : streamEnd;
    s.stretches.emplace_back();
    while (at < end) {
      const size_t n = std::min(esp ? kEspValueSize : (pick(0, 3) == 0 ? pick(1, 8) : 8), end - at);
      pieceAt.push_back(at);
      pieces.push_back(stream.substr(at, n));
      s.stretches.back().push_back(pieces.back());
      at += n;
    }
    stretchEnd.push_back(pieces.size());
    if (seg < outages.size()) at = outages[seg].resume;
  }
  // Where the reader meets each outage: after some of the pieces that
  // arrived before it; no empty queue from there until it read them all,
  // unless the adapter was pulled: the pieces it still held are lost.
  std::vector<size_t> metAfter;
  std::vector<bool> pulled, pieceLost(pieces.size(), false);
  size_t earliest = 0;
  for (size_t i = 0; i < outages.size(); ++i) {
    metAfter.push_back(earliest = pick(earliest, stretchEnd[i]));
    pulled.push_back(pulls && pick(0, 2) == 0);
    s.text += std::string(pulled.back() ? " pulled" : " met") + " after piece " + std::to_string(metAfter.back()) +
              "/" + std::to_string(stretchEnd[i]);
    if (pulled.back()) {
      for (size_t p = metAfter.back(); p < stretchEnd[i]; ++p) pieceLost[p] = true;
      earliest = stretchEnd[i];
      s.pulled = s.pulled || metAfter.back() < stretchEnd[i];
    }
  }
  std::vector<bool> lost(stream.size(), false);
  for (size_t i = streamEnd; i < stream.size(); ++i) lost[i] = true;
  for (const auto& o : outages)
    for (size_t i = o.cut; i < o.resume; ++i) lost[i] = true;
  for (size_t p = 0; p < pieces.size(); ++p)
    if (pieceLost[p])
      for (size_t i = pieceAt[p]; i < pieceAt[p] + pieces[p].size(); ++i) lost[i] = true;
  std::string received;
  std::vector<size_t> receivedAt(stream.size() + 1, 0);
  for (size_t i = 0; i <= stream.size(); ++i) {
    receivedAt[i] = received.size();
    if (i < stream.size() && !lost[i]) received.push_back(stream[i]);
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    size_t gone = 0;
    for (size_t i = starts[k]; i < starts[k + 1]; ++i) gone += lost[i];
    s.intact.push_back(gone == 0);
    if (lost[starts[k]] && gone < frames[k].size() && starts[k] < streamEnd) {
      s.headLost = true;
      // Its end lost as well: nothing shows where the bytes after a later
      // outage stop being its rest, and the frame whose end byte comes
      // first may go with it.
      if (!esp && lost[starts[k + 1] - 1]) {
        size_t r = starts[k + 1];
        while (r < stream.size() && lost[r]) ++r;
        s.tailCutAgain = true;
        if (r < stream.size()) s.mayMiss.insert(std::upper_bound(starts.begin(), starts.end(), r) - starts.begin() - 1);
      }
    }
    // A cut frame whose start, read on with the bytes after it, is a whole
    // frame (ColdFire: with its end byte where due).
    if (gone != 0 && !lost[starts[k]]) {
      const std::string_view rest = std::string_view(received).substr(receivedAt[starts[k]]);
      size_t len = 0;
      std::optional<std::string> whole = esp ? OracleEspFrame(rest) : OracleFrame(rest, len);
      if (!esp && !(rest.size() > len && IsLegacyEndByte(static_cast<uint8_t>(rest[len])))) whole.reset();
      // Where the bytes after it begin at a frame, the rule drops it (an
      // ESP frame begins with the magic); where they begin inside a later
      // frame whose start was lost, nothing shows that they are not its rest.
      size_t r = starts[k];
      while (!lost[r]) ++r;
      while (r < stream.size() && lost[r]) ++r;
      if (whole && !esp) s.unprovable = true;
      if (whole && r >= starts[k + 1] && std::find(starts.begin(), starts.end(), r) == starts.end())
        s.mayComeMadeUp.push_back(*whole);
    }
  }
  // A whole frame whose bytes from a piece boundary on are a whole frame of
  // their own, ending with it: read as a cut frame's start and a frame
  // after an outage, they fit too.
  if (!esp && !outages.empty()) {
    std::vector<bool> boundary(received.size() + 1, false);
    size_t b = 0;
    for (size_t p = 0; p < pieces.size(); ++p)
      if (!pieceLost[p]) boundary[b += pieces[p].size()] = true;
    for (size_t k = 0; k < frames.size(); ++k) {
      if (!s.intact[k]) continue;
      const size_t begin = receivedAt[starts[k]], end = begin + frames[k].size();
      for (size_t at = begin + 1; at + 1 < end; ++at) {
        size_t len = 0;
        if (boundary[at] && OracleFrame(std::string_view(received).substr(at), len) && at + len + 1 == end)
          s.unprovable = true;
      }
    }
  }
  // The steps. A piece came after an empty queue when the queue was found
  // empty since the last outage before it (or there was none yet).
  std::vector<size_t> pieceStep(pieces.size(), std::string::npos);
  std::vector<bool> piecePost(pieces.size(), false);
  auto nextRead = [&](size_t i) {
    while (i < pieces.size() && pieceLost[i]) ++i;
    return i;
  };
  size_t quietUntil = 0, next = 0;
  bool post = true;
  auto queueEmpty = [&] {
    s.steps.push_back({Step::QueueEmpty, {}});
    post = true;
  };
  for (size_t i = 0; i <= pieces.size(); ++i) {
    bool pulledHere = false;
    for (; next < metAfter.size() && metAfter[next] == i; ++next) {
      s.steps.push_back({Step::Outage, {}});
      post = false;
      pulledHere = pulled[next];
      quietUntil = pulled[next] ? stretchEnd[next] : std::max(quietUntil, stretchEnd[next]);
    }
    // Back with its queue emptied, the adapter may find nothing at first.
    if (pulledHere && nextRead(i) >= quietUntil && pick(0, 1) == 0) queueEmpty();
    if (i == pieces.size()) break;
    if (pieceLost[i]) continue;
    pieceStep[i] = s.steps.size();
    piecePost[i] = post;
    s.steps.push_back({Step::Piece, pieces[i]});
    if (nextRead(i + 1) >= quietUntil && pick(0, 3) == 0) queueEmpty();
  }
  queueEmpty();
  // A quiet device: heartbeats only from here on.
  if (s.quiet)
    for (int i = 0; i < 3; ++i) queueEmpty();
  // The empty queue each whole frame after an empty queue must be out by:
  // the first one after its last piece, unless an outage comes first.
  for (size_t k = 0; k < frames.size(); ++k) {
    s.dueBy.push_back(std::string::npos);
    if (!s.intact[k]) continue;
    size_t last = std::string::npos;
    bool allPost = true;
    for (size_t p = 0; p < pieces.size(); ++p)
      if (pieceAt[p] < starts[k + 1] && pieceAt[p] + pieces[p].size() > starts[k]) {
        allPost = allPost && piecePost[p];
        last = pieceStep[p];
      }
    if (!allPost || last == std::string::npos) continue;
    for (size_t st = last + 1; st < s.steps.size() && s.steps[st].kind != Step::Outage; ++st)
      if (s.steps[st].kind == Step::QueueEmpty) {
        s.dueBy.back() = st;
        break;
      }
  }
  s.text += "\nsteps:";
  for (const Step& st : s.steps)
    s.text += st.kind == Step::Piece ? " " + AnsiToHex(st.bytes) : st.kind == Step::Outage ? " OFF" : " EMPTY";
  return s;
}

// Every report that arrived whole, in order, each once, and nothing else. A
// report that did not arrive whole may come in its place when the bytes that
// arrived are its own: one that lost only its end byte, or one whose start
// went with a pulled adapter while an earlier report that began with the
// same bytes (reports of one kind do) left its start. Where a cut frame's
// start is unprovable, reports may be missing, but nothing else may come.
// With outAt (how many reports were out at each step): a whole report that
// came after an empty queue was out by the next one, not held back past its
// read cycle.
::testing::AssertionResult Delivered(const Sequence& s, const std::vector<std::string>& sent,
                                     const std::vector<std::string>& got, const std::vector<size_t>& outAt = {}) {
  // Where each report came (npos: not at all); reports alike may come in
  // each other's place, so every way to place them is tried.
  std::vector<size_t> at(sent.size(), std::string::npos);
  const std::function<bool(size_t, size_t)> place = [&](size_t k, size_t g) {
    if (g < got.size() && std::find(s.mayComeMadeUp.begin(), s.mayComeMadeUp.end(), got[g]) != s.mayComeMadeUp.end() &&
        place(k, g + 1))
      return true;
    if (k == sent.size()) return g == got.size();
    if (g < got.size() && got[g] == sent[k]) {
      at[k] = g;
      if (place(k + 1, g + 1)) return true;
    }
    at[k] = std::string::npos;
    return (!s.intact[k] || s.unprovable || s.mayMiss.contains(k)) && place(k + 1, g);
  };
  if (!place(0, 0)) return ::testing::AssertionFailure() << "reports missing, made up or out of order";
  for (size_t k = 0; k < sent.size(); ++k)
    if (!outAt.empty() && at[k] != std::string::npos && s.dueBy[k] != std::string::npos && outAt[s.dueBy[k]] <= at[k])
      return ::testing::AssertionFailure() << "report " << k << " held back past the read cycle it came in (step "
                                           << s.dueBy[k] << ")";
  return ::testing::AssertionSuccess();
}

std::string Listed(const std::vector<std::string>& v) {
  std::string t;
  for (const auto& x : v) t += "\n  " + AnsiToHex(x);
  return t;
}

// Random bytes, often those that are escaped and zeros.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string b;
  for (size_t i = 0; i < n; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
    b.push_back(static_cast<char>(kind == 0   ? 0xBC + std::uniform_int_distribution<int>(0, 3)(rng)
                                  : kind == 1 ? 0
                                              : std::uniform_int_distribution<int>(0, 255)(rng)));
  }
  return b;
}

// Reports of measurements, messages and answers (one whose first byte has
// bit 7 set: its check sum counts 7 bits), a few long ones.
std::vector<std::string> ColdfireReports(std::mt19937& rng, size_t count) {
  static const uint16_t codes[] = {0x0600, 0x0116, 0x7021, 0x7F21, 0x8540};
  std::vector<std::string> reports;
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::uniform_int_distribution<int>(0, 9)(rng) == 0
                     ? std::uniform_int_distribution<size_t>(100, 249)(rng)
                     : std::uniform_int_distribution<size_t>(1, 24)(rng);
    // A length byte of $BC-$BF cannot be sent (it would be escaped).
    if (len + 4 >= 0xBC && len + 4 <= 0xBF) len = 0xC0 - 4;
    reports.push_back(
        testsupport::LegacyReport(codes[std::uniform_int_distribution<size_t>(0, 4)(rng)], RandomBytes(rng, len)));
  }
  return reports;
}

std::vector<std::string> EspFrames(std::mt19937& rng, size_t count) {
  std::vector<std::string> frames;
  testsupport::EspFrameChain chain;
  for (size_t i = 0; i < count; ++i) {
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        frames.push_back(chain.append(testsupport::EspCounterFrame(std::uniform_int_distribution<uint32_t>()(rng))));
        break;
      case 1:
        frames.push_back(chain.append(
            testsupport::EspMessageFrame(0x7F21, std::string(std::uniform_int_distribution<size_t>(0, 40)(rng), 'm'))));
        break;
      default: {
        std::vector<double> values(std::uniform_int_distribution<size_t>(0, kEspMaxValueCount)(rng));
        for (double& v : values) v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
        frames.push_back(chain.append(
            testsupport::EspDataFrame(static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 0x6F)(rng)), values,
                                      static_cast<uint16_t>(i * 100))));
      }
    }
  }
  return frames;
}

// ---- The shared channel's part for one device, as it uses the watches

// Runs the steps as the shared channel does: the device's first piece after
// outages begins its watch (with their count, and whether the queue was
// found empty since the last of them); its pieces go through the watch
// while that runs. Returns how many reports were out after each empty
// queue.
template <class Channel>
std::vector<size_t> RunSteps(Channel& c, const std::vector<Step>& steps) {
  std::vector<size_t> outAt(steps.size(), 0);
  uint32_t outages = 0;
  bool nothingQueued = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == Step::Outage) {
      ++outages;
      nothingQueued = false;
    } else if (s.kind == Step::QueueEmpty) {
      nothingQueued = true;
      if (c.watch.Active()) c.Apply(c.watch.QueueEmpty());
      outAt[i] = c.Out();
    } else {
      if (outages != 0) c.Begin(std::exchange(outages, 0), nothingQueued);
      if (c.watch.Active())
        c.Apply(c.watch.Piece(s.bytes));
      else
        c.Raw(s.bytes);
    }
  }
  return outAt;
}

// A ColdFire device: its ring (the report reader takes whole frames only).
struct ColdfireChannel {
  std::string ring;
  TColdfireCutWatch watch;
  size_t unplaced = 0, unproven = 0;  // bytes the watch dropped

  std::string Unfinished() const {
    const size_t end = ring.find_last_of("\xBD\xBF");
    return end == std::string::npos ? ring : ring.substr(end + 1);
  }
  void Begin(uint32_t outages, bool nothingQueued) { watch.Begin(Unfinished(), outages, nothingQueued); }
  void Raw(const std::string& bytes) { ring += bytes; }
  size_t Out() const { return RingReports(ring).size(); }
  void Apply(const TColdfireCutStep& step) {
    unplaced += step.Unplaced;
    unproven += step.Unproven;
    if (step.DropRingFrame) ring.resize(ring.size() - Unfinished().size());
    std::string bytes = step.Bytes;
    if (step.RingFrameRest != 0 && Unfinished() != step.RingFrame) bytes.erase(0, step.RingFrameRest);
    ring += bytes;
  }
};

// An ESP device: the frame parser takes one frame per call and drops the
// bytes after it.
struct EspChannel {
  std::string remaining;
  std::vector<std::string> frames;
  TEspCutWatch watch;
  size_t cut = 0;  // bytes the watch dropped as cut

  void Begin(uint32_t, bool nothingQueued) { watch.Begin(std::exchange(remaining, {}), nothingQueued); }
  size_t Out() const { return frames.size(); }
  void Raw(const std::string& bytes) {
    std::string buffer = remaining + bytes;
    remaining.clear();
    const size_t magic = buffer.find(kEspMagic);
    if (magic == std::string::npos) return;
    buffer.erase(0, magic);
    const size_t size =
        buffer.size() < kEspHeaderSize ? SIZE_MAX : kEspHeaderSize + kEspValueSize * static_cast<uint8_t>(buffer[5]);
    if (buffer.size() < size)
      remaining = buffer;
    else
      frames.push_back(buffer.substr(0, size));
  }
  void Apply(const TEspCutStep& step) {
    cut += step.Cut;
    for (const auto& f : step.Frames) Raw(f);
    if (!step.Rest.empty()) Raw(step.Rest);
  }
};

// What a sequence held, counted over a run.
struct DrawnKinds {
  bool unprovable = false, pulled = false, headLost = false, quiet = false, tailCutAgain = false;
  size_t due = 0;  // reports bound to a read cycle
  void Take(const Sequence& s) {
    unprovable = s.unprovable;
    pulled = s.pulled;
    headLost = s.headLost;
    quiet = s.quiet;
    tailCutAgain = s.tailCutAgain;
    due = s.dueBy.size() - static_cast<size_t>(std::count(s.dueBy.begin(), s.dueBy.end(), std::string::npos));
  }
};

// Runs the sequences; check(seed) returns a failure text or "" (and says
// what its sequence held).
void RunSequences(const std::function<std::string(unsigned, DrawnKinds&)>& check, unsigned count) {
  const unsigned first = EnvNumber("TRELVOR_CUT_SEED", 4242);
  count = EnvNumber("TRELVOR_CUT_SEQUENCES", count);
  int failures = 0;
  unsigned unprovable = 0, pulled = 0, headLost = 0, quiet = 0, tailCutAgain = 0;
  size_t due = 0;
  for (unsigned seed = first; seed < first + count && failures < 5; ++seed) {
    DrawnKinds kinds;
    const std::string failure = check(seed, kinds);
    unprovable += kinds.unprovable;
    pulled += kinds.pulled;
    headLost += kinds.headLost;
    quiet += kinds.quiet;
    tailCutAgain += kinds.tailCutAgain;
    due += kinds.due;
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << failure;
    }
  }
  // The sequences whose bytes cannot show the cut are rare.
  EXPECT_LT(unprovable, count / 100 + 1) << "unprovable sequences";
  ::testing::Test::RecordProperty("first_seed", static_cast<int>(first));
  ::testing::Test::RecordProperty("sequences", static_cast<int>(count));
  ::testing::Test::RecordProperty("unprovable", static_cast<int>(unprovable));
  ::testing::Test::RecordProperty("pulled_with_pieces_queued", static_cast<int>(pulled));
  ::testing::Test::RecordProperty("head_lost_with_the_adapter", static_cast<int>(headLost));
  ::testing::Test::RecordProperty("quiet_after_the_outage", static_cast<int>(quiet));
  ::testing::Test::RecordProperty("head_and_end_lost", static_cast<int>(tailCutAgain));
  ::testing::Test::RecordProperty("reports_due_within_a_read_cycle", static_cast<int>(due));
}

TEST(CanCutWatch, AColdfireReportCutByAnOutageCostsOnlyItself) {
  RunSequences(
      [](unsigned seed, DrawnKinds& kinds) -> std::string {
        std::mt19937 rng(seed);
        const std::vector<std::string> reports = ColdfireReports(rng, std::uniform_int_distribution<size_t>(2, 7)(rng));
        std::vector<std::string> frames;
        for (const auto& r : reports) frames.push_back(testsupport::LegacyFrame(r));
        const Sequence s = Draw(rng, frames, false, true);
        kinds.Take(s);
        ColdfireChannel channel;
        const std::vector<size_t> outAt = RunSteps(channel, s.steps);
        const std::vector<std::string> got = RingReports(channel.ring);
        const auto result = Delivered(s, reports, got, outAt);
        if (result) return "";
        return std::string(result.message()) + "\n" + s.text + "\nsent:" + Listed(frames) + "\ngot:" + Listed(got);
      },
      20000);
}

TEST(CanCutWatch, AnEspFrameCutByAnOutageCostsOnlyItself) {
  RunSequences(
      [](unsigned seed, DrawnKinds& kinds) -> std::string {
        std::mt19937 rng(seed);
        const std::vector<std::string> frames = EspFrames(rng, std::uniform_int_distribution<size_t>(2, 7)(rng));
        const Sequence s = Draw(rng, frames, true, true);
        kinds.Take(s);
        EspChannel channel;
        const std::vector<size_t> outAt = RunSteps(channel, s.steps);
        const auto result = Delivered(s, frames, channel.frames, outAt);
        if (result) return "";
        return std::string(result.message()) + "\n" + s.text + "\nsent:" + Listed(frames) +
               "\ngot:" + Listed(channel.frames);
      },
      20000);
}

// ---- Rows of the tables (can_cut_watch.h) on bytes made for them

// bytes as the device's CAN pieces of 8.
std::vector<Step> CanPieces(const std::string& bytes) {
  std::vector<Step> steps;
  for (size_t at = 0; at < bytes.size(); at += 8) steps.push_back({Step::Piece, bytes.substr(at, 8)});
  return steps;
}

std::vector<Step> Joined(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& p : parts) steps.insert(steps.end(), p.begin(), p.end());
  return steps;
}

TEST(CanCutWatch, ColdfireRows) {
  const Step off{Step::Outage, {}}, empty{Step::QueueEmpty, {}};
  const std::string next =
      testsupport::LegacyFrame(testsupport::LegacyReport(0x7040, std::string("\xA5\x00\x0C\x4A", 4)));
  // Two readings of the bytes after a cut frame's start: the outage cut it
  // at the first piece, where a whole frame begins, or at the second, where
  // a whole frame begins that ends with the first (its last bytes).
  const std::string cutStart("\x00\x40\x06\x00\x11\x22", 6);
  const std::string second = testsupport::LegacyFrame(testsupport::LegacyReport(0x7021, "\x01\x02"));
  const std::string first = std::string("\x00\x0B\x70\x21\x64", 5) + second;
  ASSERT_EQ(testsupport::DecodeLegacyFrame(first),
            std::string("\x70\x21\x64", 3) + second.substr(0, second.size() - 2));
  const struct {
    const char* name;
    std::string ring;  // before the outage
    std::vector<Step> steps;
    std::vector<std::string> out;  // the ring's frames at the end
    size_t unplaced, unproven;
  } rows[] = {
      // A pulled adapter took the report's head with its queue; back, it
      // found its queue empty before the device's first piece.
      {"tail 05 BF after a pulled adapter", "",
       Joined({{off, empty, {Step::Piece, "\x05\xBF"}}, CanPieces(next), {empty}}), {next}, 2, 0},
      {"tail DC BF after a pulled adapter", "",
       Joined({{off, empty, {Step::Piece, "\xDC\xBF"}}, CanPieces(next), {empty}}), {next}, 2, 0},
      {"tail 05 33 BF after a pulled adapter", "",
       Joined({{off, empty, {Step::Piece, "\x05\x33\xBF"}}, CanPieces(next), {empty}}), {next}, 3, 0},
      // The readings disagree on the first frame after the cut: the bytes
      // prove nothing up to the last of them; from there they are judged on.
      {"several readings: up to the last", cutStart,
       {off, {Step::Piece, first.substr(0, 5)}, {Step::Piece, second}, empty}, {second}, 0, cutStart.size() + 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ColdfireChannel c;
    c.ring = r.ring;
    RunSteps(c, r.steps);
    std::vector<std::string> out;
    for (const std::string& f : r.out) out.push_back(*testsupport::DecodeLegacyFrame(f));
    EXPECT_EQ(RingReports(c.ring), out) << AnsiToHex(c.ring);
    EXPECT_EQ(c.unplaced, r.unplaced);
    EXPECT_EQ(c.unproven, r.unproven);
    EXPECT_FALSE(c.watch.Active());
  }
}

TEST(CanCutWatch, EspRows) {
  testsupport::EspFrameChain chain;
  const std::string cut = chain.append(testsupport::EspCounterFrame(1).setValuesU64({7, 8}));
  testsupport::EspFrame bad = testsupport::EspCounterFrame(2);
  bad.checkByte = static_cast<uint8_t>((bad.control() >> 24) + 1);
  const std::string wrongSum = chain.append(bad);
  const struct {
    const char* name;
    std::string remaining;  // the frame unfinished before the outage
    std::vector<Step> steps;
    std::vector<std::string> out;  // what the frame parser gets
    size_t cut;
  } rows[] = {
      // The cut frame goes; the frame after it begins where all the adapter
      // held was read, so the watch ends and it goes on as it is.
      {"a one-piece frame with a wrong check byte right after a cut frame", cut.substr(0, 8),
       {{Step::Outage, {}}, {Step::QueueEmpty, {}}, {Step::Piece, wrongSum}}, {wrongSum}, 8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EspChannel c;
    c.remaining = r.remaining;
    RunSteps(c, r.steps);
    EXPECT_EQ(c.frames, r.out);
    EXPECT_EQ(c.cut, r.cut);
    EXPECT_FALSE(c.watch.Active());
  }
}

// The same through the shared channel and a report reader, over the fake
// adapter: the device's pieces queued, the bus going off with pieces still
// queued or read (the reader reads as they come), data back after the
// restart. No error reaches the caller but the outage's own.
class CanCutThroughTheChannel : public CanFixture {};

TEST_F(CanCutThroughTheChannel, AReportCutByABusOffCostsOnlyItself) {
  testsupport::ScopedFakeClock clk;
  const std::string offText = "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state";
  const unsigned first = EnvNumber("TRELVOR_CUT_SEED", 4242);
  const unsigned count = EnvNumber("TRELVOR_CUT_CHANNEL_SEQUENCES", 16);
  for (unsigned seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    const uint8_t node = static_cast<uint8_t>(seed % 16);
    const uint32_t rx = CanReceiveId(kType, node, 1);
    auto d = Open(node);
    TQX_ReportDevice reader(d);
    std::vector<std::string> got, errors;
    auto read = [&] {
      for (int i = 0; i < 20; ++i) {
        std::string data;
        const TQX_Result r = reader.DeviceGetReport(data);
        if (r == QX_No_Err && !data.empty())
          got.push_back(data);
        else if (r != QX_No_Err && !(r == QX_System_Err && data == offText))
          errors.push_back(ResultToString(r) + ": " + data);
      }
    };
    const std::vector<std::string> reports = ColdfireReports(rng, pick(4, 9));
    std::vector<std::string> frames;
    for (const auto& r : reports) frames.push_back(testsupport::LegacyFrame(r));
    // The stream with its outages, as in the rule's own test: each stretch
    // of pieces goes to the adapter, then the bus goes off with what the
    // reader has not read yet still queued.
    const Sequence s = Draw(rng, frames, false);
    for (size_t i = 0; i < s.stretches.size(); ++i) {
      for (const std::string& piece : s.stretches[i]) {
        fakepcan::PushRx(rx, kPcanMessageExtended, piece);
        if (pick(0, 3) == 0) read();
      }
      if (i + 1 == s.stretches.size()) break;
      fakepcan::SetStatusAhead(kPcanErrBusOff);
      ASSERT_TRUE(Eventually([] { return TCorvaItem::Current()->IsThreadTerminated(); }));
      read();
      fakepcan::SetStatusAhead(0);
      clk->advance(TCorvaItem::kRestartIntervalMs);
      d->CheckDeviceClosed();  // the channel is tried again
      d->QuitError();
      ASSERT_TRUE(Eventually([] { return !TCorvaItem::Current()->ReaderDown(); }));
    }
    Drain();
    read();
    Drain();
    read();
    const auto result = Delivered(s, reports, got);
    EXPECT_TRUE(result) << s.text << "\nsent:" << Listed(frames) << "\ngot:" << Listed(got);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_TRUE(d->ClosePort());
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
  }
}

}  // namespace
}  // namespace cantest
