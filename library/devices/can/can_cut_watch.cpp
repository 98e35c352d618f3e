// Which bytes belong to the report an outage cut: see can_cut_watch.h.
#include "library/devices/can/can_cut_watch.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/frames/legacy_frame.h"
#include "core/wire_constants.h"

namespace {

// Held without a decision beyond this (twice the longest frame and then
// some), the bytes are no frames at all: they go as they are.
constexpr size_t kMaxHeld = 2048;

size_t FirstEndByte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (IsLegacyEndByte(static_cast<uint8_t>(bytes[i]))) return i;
  return std::string_view::npos;
}

// At most this many further cuts are looked for in what is held (a bus
// flapping with no data between adds outages, not cut frames).
constexpr size_t kMaxCutsLookedFor = 4;

// The ways to read held ColdFire bytes after outages: whole frames, and per
// outage at most one frame it cut, after which the bytes after the outage
// begin at a piece boundary (ResumePoints).
class TCutReadings {
 public:
  static constexpr uint8_t kToTheEnd = 1, kWaitsForMore = 2, kKnown = 4;

  TCutReadings(std::string_view held, uint64_t start, const std::vector<uint64_t>& pieces,
               const std::vector<uint64_t>& marks, size_t cutsMade)
      : FHeld(held),
        FStart(start),
        FPieces(pieces),
        FMarks(marks),
        FCutsMade(cutsMade),
        FMaxCuts(std::min(kMaxCutsLookedFor, marks.size() - std::min(marks.size(), cutsMade))),
        FMemo((held.size() + 1) * (FMaxCuts + 1), 0) {}

  // Whether the bytes from the frame start at on read to their end, or up
  // to a frame that waits for more, with cuts cuts made before.
  uint8_t Readings(size_t at, size_t cuts) {
    if (at == FHeld.size()) return kToTheEnd;
    uint8_t& memo = FMemo[at * (FMaxCuts + 1) + cuts];
    if (memo & kKnown) return memo & ~kKnown;
    uint8_t r = 0;
    Visit(
        at, CheckLegacyFrame(FHeld.substr(at)), cuts, [&](size_t next) { r = Readings(next, cuts); },
        [&] { r = kWaitsForMore; }, [&](size_t next, size_t cutsThen) { r |= Readings(next, cutsThen); });
    memo = r | kKnown;
    return r;
  }

  // Where the first frame a reading delivers begins (with the fewest cuts
  // made before it), from the frame start at on, the frame there judged j;
  // waits: a reading meets a frame that waits for more before it delivers.
  void FirstFrames(size_t at, const TLegacyFrameJudgement& j, size_t cuts, std::map<size_t, size_t>& firsts,
                   bool& waits) {
    auto found = [&](size_t f) {
      auto it = firsts.find(f);
      if (it == firsts.end() || it->second > cuts) firsts[f] = cuts;
    };
    Visit(
        at, j, cuts,
        [&](size_t next) {
          if (Readings(next, cuts)) found(at);
        },
        [&] { waits = true; },
        [&](size_t next, size_t cutsThen) {
          if (!Readings(next, cutsThen)) return;
          if (cutsThen == cuts)
            found(at);  // the frame kept
          else
            FirstFrames(next, CheckLegacyFrame(FHeld.substr(next)), cutsThen, firsts, waits);
        });
  }

 private:
  // The frame at at, judged j: whole(next) for a whole one, wait() for one
  // that waits for more, way(next, cutsThen) for each way on from one an
  // outage cut: where the next frame begins, with the cuts made then (only
  // its end byte lost and the bytes after the outage beginning there: the
  // frame kept, no cut).
  template <class Whole, class Wait, class Way>
  void Visit(size_t at, const TLegacyFrameJudgement& j, size_t cuts, Whole whole, Wait wait, Way way) {
    switch (j.Check) {
      case TLegacyFrameCheck::Whole:
        whole(at + j.Size);
        return;
      case TLegacyFrameCheck::EndDue:
      case TLegacyFrameCheck::Open:
        wait();
        return;
      case TLegacyFrameCheck::EndMissing:
      case TLegacyFrameCheck::Broken:
        break;
    }
    const bool keep = j.Check == TLegacyFrameCheck::EndMissing && PieceStartsAt(at + j.Size);
    if (keep) way(at + j.Size, cuts);
    for (size_t p : ResumePoints(at, j, cuts))
      if (!keep || p != at + j.Size) way(p, cuts + 1);
  }
  bool PieceStartsAt(size_t at) const { return std::binary_search(FPieces.begin(), FPieces.end(), FStart + at); }
  // Where the bytes after the outage may begin when the frame at at was
  // cut: piece boundaries after its start, up to its NextBy, read after the
  // restart of its outage (the cuts-th cut from here on belongs to that
  // outage or a later one).
  std::vector<size_t> ResumePoints(size_t at, const TLegacyFrameJudgement& j, size_t cuts) const {
    std::vector<size_t> points;
    if (cuts >= FMaxCuts) return points;
    const uint64_t from = std::max<uint64_t>(FStart + at + 1, FMarks[FCutsMade + cuts]);
    for (uint64_t p : FPieces) {
      if (p < from) continue;
      if (p - FStart > at + j.NextBy) break;
      points.push_back(static_cast<size_t>(p - FStart));
    }
    return points;
  }

  std::string_view FHeld;
  uint64_t FStart;
  const std::vector<uint64_t>& FPieces;
  const std::vector<uint64_t>& FMarks;
  size_t FCutsMade;
  size_t FMaxCuts;
  std::vector<uint8_t> FMemo;
};

}  // namespace

// ---- ColdFire

void TColdfireCutWatch::Begin(std::string_view unfinished, uint32_t outages, bool nothingQueued) {
  if (!FActive) {
    FActive = true;
    FHeld.assign(unfinished);
    FInRing = FHeld.size();
    FStart = 0;
    FFed = FHeld.size();
  }
  // Looked for are a few cuts at most: outages beyond add nothing.
  FMarks.insert(FMarks.end(), std::clamp<size_t>(outages, 1, kMaxCutsLookedFor), FFed);
  FPassEnd.reset();
  if (nothingQueued) FPassEnd = FFed;
}

void TColdfireCutWatch::Reset() {
  FActive = false;
  FHeld.clear();
  FInRing = 0;
  FEndDue = false;
  FCuts = 0;
  FMarks.clear();
  FPieces.clear();
  FPassEnd.reset();
}

TColdfireCutStep TColdfireCutWatch::Piece(std::string_view piece) {
  if (!FActive || piece.empty()) return {};
  FPieces.push_back(FFed);
  FHeld.append(piece);
  FFed += piece.size();
  return Settle();
}

TColdfireCutStep TColdfireCutWatch::QueueEmpty() {
  if (!FActive) return {};
  if (!FPassEnd) FPassEnd = FFed;
  return Settle();
}

void TColdfireCutWatch::Take(TColdfireCutStep& step, size_t n, bool addEnd) {
  const size_t before = step.Bytes.size();
  if (n > FInRing) step.Bytes.append(FHeld, FInRing, n - FInRing);
  // A frame whose end byte was lost gets one, so that the ring's frames
  // keep their ends (its own, should it still come, is dropped then).
  if (addEnd) step.Bytes.push_back(static_cast<char>(kLegacyEndByte));
  if (FInRing != 0) {
    step.RingFrame = FHeld.substr(0, FInRing);
    step.RingFrameRest = step.Bytes.size() - before;
  }
  Forget(n);
  FEndDue = addEnd;
}

void TColdfireCutWatch::Drop(TColdfireCutStep& step, size_t n, TDropped why) {
  if (FInRing != 0) step.DropRingFrame = true;
  FInRing = 0;
  (why == TDropped::Cut ? step.Cut : why == TDropped::Unplaced ? step.Unplaced : step.Unproven) += n;
  Forget(n);
}

void TColdfireCutWatch::Forget(size_t n) {
  FHeld.erase(0, n);
  FInRing = n >= FInRing ? 0 : FInRing - n;
  FStart += n;
  std::erase_if(FPieces, [&](uint64_t p) { return p < FStart; });
}

bool TColdfireCutWatch::PastTheOutage() const {
  // The first byte after an outage may be inside a frame whose start the
  // adapter lost with its queue (pulled out): it begins no frame until the
  // bytes from there are judged.
  return FPassEnd && FStart >= *FPassEnd && !FEndDue && std::find(FMarks.begin(), FMarks.end(), FStart) == FMarks.end();
}

void TColdfireCutWatch::Finish(TColdfireCutStep& step) {
  Take(step, FHeld.size(), false);
  Reset();
}

TColdfireCutStep TColdfireCutWatch::Settle() {
  TColdfireCutStep step;
  while (FActive) {
    if (FHeld.empty()) {
      // Everything from here on comes after the outage; a frame that went
      // into the ring with an end byte added waits for its own.
      if (PastTheOutage()) Reset();
      break;
    }
    if (PastTheOutage()) {
      Finish(step);
      break;
    }
    // The own end byte of a frame that went into the ring with one added.
    if (std::exchange(FEndDue, false) && IsLegacyEndByte(static_cast<uint8_t>(FHeld[0]))) {
      Forget(1);
      continue;
    }
    const TLegacyFrameJudgement j = CheckLegacyFrame(FHeld);
    if (j.Check == TLegacyFrameCheck::Whole) {
      // Read as a cut frame's start and a frame after the outage, the same
      // bytes may be two frames as well: they prove nothing.
      if (EndsAnotherFrame(j.Size))
        Drop(step, j.Size, TDropped::Unproven);
      else
        Take(step, j.Size, false);
      continue;
    }
    if (j.Check == TLegacyFrameCheck::Open || j.Check == TLegacyFrameCheck::EndDue || !Resync(step, j)) {
      if (FHeld.size() > kMaxHeld) {
        Drop(step, FHeld.size(), TDropped::Unplaced);
        Reset();
      }
      break;
    }
  }
  return step;
}

bool TColdfireCutWatch::EndsAnotherFrame(size_t size) const {
  if (FCuts >= FMarks.size()) return false;
  for (uint64_t p : FPieces) {
    if (p <= FStart || p < FMarks[FCuts]) continue;
    const size_t at = static_cast<size_t>(p - FStart);
    if (at + 1 >= size) break;
    const TLegacyFrameJudgement j = CheckLegacyFrame(std::string_view(FHeld).substr(at));
    if (j.Check == TLegacyFrameCheck::Whole && at + j.Size == size) return true;
  }
  return false;
}

bool TColdfireCutWatch::Resync(TColdfireCutStep& step, const TLegacyFrameJudgement& j) {
  TCutReadings readings(FHeld, FStart, FPieces, FMarks, FCuts);
  std::map<size_t, size_t> firsts;
  bool waits = false;
  readings.FirstFrames(0, j, 0, firsts, waits);
  if (waits) return false;
  if (firsts.empty()) {
    // The bytes after the outage began inside a frame: on after its end.
    const size_t end = FirstEndByte(FHeld);
    if (end == std::string::npos) return false;
    Drop(step, end + 1, TDropped::Unplaced);
    return true;
  }
  // One first frame: every reading agrees; several: the bytes prove
  // nothing, and the frames before the last go too.
  const auto [at, cuts] = *firsts.rbegin();
  if (at == 0) {
    Take(step, j.Size, true);  // only its end byte was lost
    return true;
  }
  Drop(step, at, firsts.size() == 1 ? TDropped::Cut : TDropped::Unproven);
  FCuts += firsts.size() == 1 ? cuts : 0;
  return true;
}

// ---- ESP

void TEspCutWatch::Begin(std::string unfinished, bool nothingQueued) {
  if (!FActive) {
    FActive = true;
    FHeld = std::move(unfinished);
    FStart = 0;
    FFed = FHeld.size();
  }
  FPassEnd.reset();
  if (nothingQueued) FPassEnd = FFed;
}

void TEspCutWatch::Reset() {
  FActive = false;
  FHeld.clear();
  FPassEnd.reset();
}

void TEspCutWatch::Finish(TEspCutStep& step) {
  step.Rest += FHeld;
  Reset();
}

TEspCutStep TEspCutWatch::Piece(std::string_view piece) {
  TEspCutStep step;
  if (!FActive) return step;
  if (FPassEnd && FStart >= *FPassEnd) {
    Finish(step);
    step.Rest.append(piece);
    return step;
  }
  if (piece.substr(0, kEspMagic.size()) == kEspMagic) {
    if (!FHeld.empty()) {
      step.Cut += FHeld.size();
      FStart += FHeld.size();
      FHeld.clear();
    }
  } else if (FHeld.empty()) {
    step.Unplaced += piece.size();
    FFed += piece.size();
    FStart = FFed;
    Settle(step);
    return step;
  }
  FHeld.append(piece);
  FFed += piece.size();
  Settle(step);
  return step;
}

TEspCutStep TEspCutWatch::QueueEmpty() {
  TEspCutStep step;
  if (!FActive) return step;
  if (!FPassEnd) FPassEnd = FFed;
  Settle(step);
  return step;
}

void TEspCutWatch::Settle(TEspCutStep& step) {
  while (FActive) {
    if (FPassEnd && FStart >= *FPassEnd) {
      Finish(step);
      return;
    }
    if (FHeld.size() < kEspHeaderSize) {
      // A magic's start waits for the rest of the header.
      if (!kEspMagic.starts_with(std::string_view(FHeld).substr(0, kEspMagic.size()))) {
        step.Unplaced += FHeld.size();
        FStart += FHeld.size();
        FHeld.clear();
      }
      return;
    }
    const uint8_t count = static_cast<uint8_t>(FHeld[5]);
    if (FHeld.compare(0, kEspMagic.size(), kEspMagic) != 0 || count > kEspMaxValueCount) {
      step.Unplaced += FHeld.size();
      FStart += FHeld.size();
      FHeld.clear();
      return;
    }
    const size_t size = kEspHeaderSize + kEspValueSize * count;
    if (FHeld.size() < size) return;
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(FHeld[i]));
    if (sum == 0)
      step.Frames.push_back(FHeld.substr(0, size));
    else
      step.Cut += size;
    FHeld.erase(0, size);
    FStart += size;
  }
}
