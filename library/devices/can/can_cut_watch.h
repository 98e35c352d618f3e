#pragma once
// After an outage of the CAN channel (a read error ended the reader, or the
// adapter went silent), which of a device's bytes belong to a report the
// outage cut. The reader may meet a bus-off while the adapter still holds
// pieces it took off the bus before: they come after the restart, ahead of
// the device's pieces sent after the outage, and only the bytes and their
// order show where the one ends and the other begins. What they prove:
//   - the bytes the ring holds after its last whole frame came before the
//     outage; so did every piece the adapter still held, and the reader
//     reads all of those before it finds the adapter's queue empty: a frame
//     that begins after that point (or, when the queue was found empty
//     since the outage before the device's first piece, any frame after
//     what the ring holds) began after the outage;
//   - the device's bytes after an outage begin at a piece boundary read
//     after the restart, with a frame of their own or with the rest of the
//     cut frame (its controller sent the piece again); an outage cuts at
//     most one frame. A pulled adapter loses the pieces it still held, and
//     with them maybe the whole start of the cut frame: the first byte
//     after the outage may then be inside a frame;
//   - a frame is whole by its check sum, its escape count and its end byte
//     where due (CheckLegacyFrame; an ESP frame by its magic, size and byte
//     sum).
// Until a frame begins after that point, the device's bytes are held and
// judged from the start of the frame the ring holds unfinished (or from the
// first byte read after the outage, which begins no frame until judged),
// frame by frame:
//
// ColdFire
//   | the frame at the start             | then                                   |
//   |------------------------------------|----------------------------------------|
//   | Open, EndDue                       | wait for more bytes                    |
//   | Whole                              | into the ring; but when a piece        |
//   |                                    | boundary inside it (read after an      |
//   |                                    | outage) begins another whole frame     |
//   |                                    | that ends with it, the bytes prove     |
//   |                                    | nothing (a cut frame's start and the   |
//   |                                    | next frame fit too): both are dropped  |
//   | Broken, EndMissing: a frame an outage cut. The ways on: at a piece      |
//   | boundary after its start and at or before its NextBy, the next frame    |
//   | begins; after EndMissing also: only its end byte was lost, and the next |
//   | frame begins where it is due. A way holds when the bytes after it read  |
//   | as whole frames, or cut frames of later outages (the same rule), to     |
//   | their end or up to a frame that waits. The first frame each way holding |
//   | delivers:                                                               |
//   |   one and the same                 | the bytes before it go (it is the cut  |
//   |                                    | frame itself when only its end byte    |
//   |                                    | was lost: it goes into the ring with   |
//   |                                    | an end byte added, its own is dropped  |
//   |                                    | should it come)                        |
//   |   a way waits before its first     | wait for more bytes                    |
//   |   frame                            |                                        |
//   |   none                             | the bytes after the outage began       |
//   |                                    | inside a frame: they go through the    |
//   |                                    | next end byte (wait for one)           |
//   |   several                          | the bytes prove nothing: they go up to |
//   |                                    | the last of them                       |
//   | a frame that begins after the point above: the watch ends, what is held |
//   | goes into the ring as it is                                             |
//
// ESP (every frame begins at a piece boundary and comes in whole pieces)
//   | a piece                                   | then                          |
//   |-------------------------------------------|-------------------------------|
//   | begins with the magic, a frame unfinished | the unfinished frame was cut: |
//   |                                           | it goes; the piece begins one |
//   | completes a frame whose byte sum is 0     | the frame goes on             |
//   | completes a frame whose byte sum is not 0 | the frame goes (bytes of two  |
//   |                                           | frames)                       |
//   | begins no frame (no magic, nothing held)  | it goes                       |
//   | a frame that begins after the point above: the watch ends, what is held |
//   | goes on as it is                                                        |
//
// A further outage while a watch runs keeps what is held and waits again for
// the first empty queue after it. Reader thread only; pure (no I/O, no log).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frames/legacy_frame.h"

// What a step decided for a ColdFire peer's ring.
struct TColdfireCutStep {
  // The frame the ring holds unfinished was cut: it goes first.
  bool DropRingFrame = false;
  // Bytes for the ring, after that. The first RingFrameRest of them finish
  // the frame the ring holds unfinished, which then must still be RingFrame.
  std::string Bytes;
  size_t RingFrameRest = 0;
  std::string RingFrame;
  // Bytes dropped: the start of a cut frame; bytes that began no frame;
  // bytes whose frames the bytes cannot tell (see the table).
  size_t Cut = 0;
  size_t Unplaced = 0;
  size_t Unproven = 0;
};

class TColdfireCutWatch {
 public:
  // The device's data came again after outages (as many as the reader met
  // since the device's last data; each may have cut a frame); unfinished:
  // what the ring holds after its last whole frame; nothingQueued: the
  // adapter's queue was found empty since the last of them, before these
  // data (every byte from here on came after it). While a watch runs
  // already: further outages (what is held stays).
  void Begin(std::string_view unfinished, uint32_t outages, bool nothingQueued);
  bool Active() const { return FActive; }
  // The device's next piece.
  TColdfireCutStep Piece(std::string_view piece);
  // The reader found the adapter's queue empty.
  TColdfireCutStep QueueEmpty();
  // The device's stream starts anew (its ring was cleared).
  void Reset();

 private:
  TColdfireCutStep Settle();
  // The first n held bytes go into the ring (addEnd: with an end byte in
  // place of the lost one), or are dropped, or are forgotten.
  void Take(TColdfireCutStep& step, size_t n, bool addEnd);
  enum class TDropped : uint8_t { Cut, Unplaced, Unproven };
  void Drop(TColdfireCutStep& step, size_t n, TDropped why);
  void Forget(size_t n);
  // The frame at the start of what is held is the cut one: false while the
  // bytes after it cannot tell yet.
  bool Resync(TColdfireCutStep& step, const TLegacyFrameJudgement& j);
  // The whole frame at the start of what is held (size bytes) holds a piece
  // boundary after which another whole frame ends with it: read as a cut
  // frame's start and the first frame after the outage, the bytes fit too.
  bool EndsAnotherFrame(size_t size) const;
  void Finish(TColdfireCutStep& step);
  // What is held begins at a frame found after the first empty queue since
  // the last outage: the watch may end.
  bool PastTheOutage() const;

  bool FActive = false;
  std::string FHeld;  // from a frame start or a mark; its first FInRing bytes are the ring's unfinished frame
  size_t FInRing = 0;
  bool FEndDue = false;  // the frame before went into the ring with an end byte added
  uint64_t FStart = 0;   // offsets count the bytes since the watch began
  uint64_t FFed = 0;
  size_t FCuts = 0;              // frames dropped as cut
  std::vector<uint64_t> FMarks;  // per outage: the first byte read after it
  std::optional<uint64_t> FPassEnd;
  std::vector<uint64_t> FPieces;  // where the held pieces begin
};

// What a step decided for an ESP peer: whole frames for the frame parser,
// then bytes it takes as they are (the watch has ended).
struct TEspCutStep {
  std::vector<std::string> Frames;
  std::string Rest;
  size_t Cut = 0;
  size_t Unplaced = 0;
};

class TEspCutWatch {
 public:
  // unfinished: the frame the device was sending when the outage came;
  // nothingQueued as above.
  void Begin(std::string unfinished, bool nothingQueued);
  bool Active() const { return FActive; }
  TEspCutStep Piece(std::string_view piece);
  TEspCutStep QueueEmpty();
  void Reset();

 private:
  void Settle(TEspCutStep& step);
  void Finish(TEspCutStep& step);

  bool FActive = false;
  std::string FHeld;  // the frame being received
  uint64_t FStart = 0;
  uint64_t FFed = 0;
  std::optional<uint64_t> FPassEnd;
};
