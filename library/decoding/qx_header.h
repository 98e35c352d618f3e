/*
 * Declares TQXHeader, whose derived fields are all recomputed by DecodeHeader from FHeader.
 * SetHeader and the constructors store the word and decode it right away, so the getters always
 * describe the current word. The getters only read the fields. The Valid flags tell whether the
 * mode and the interval index fall within their tables.
 */
#pragma once
// TQXHeader: what the 16-bit header word of a measurement report means
// (mode, measuring interval, reference, scrambler, band, multiplier).
#include <cstdint>
#include <string>

class TQXHeader {
 public:
  explicit TQXHeader(uint32_t aHeader);
  // Trimmed decimal text, or hexadecimal with a leading "$"; any other text
  // raises EConvertError.
  explicit TQXHeader(const std::string& aHeaderString);
  virtual ~TQXHeader() = default;

  // Virtual, but the constructors call it from the base class, so during construction the base
  // version runs, as C++ requires.
  virtual void DecodeHeader();

  // Position of a 1-2-5 step within its decade (1, 10, 100... give 0; 2, 20
  // ... 1; 5, 50 ... 2), -1 for any other value.
  static int IntervalMsToIndex(uint32_t aMs);

  uint32_t GateTime() const { return FGateTime; }
  // After decoding, this is the word with bit 15, and any higher bits, removed.
  uint32_t Header() const { return FHeader; }
  void SetHeader(uint32_t v);
  // May be as large as 28 when IntervalIndexValid() is false.
  int IntervalIndex() const { return FIntervalIndex; }
  bool IntervalIndexValid() const { return FIntervalIndexValid; }
  std::string IntervalText() const;
  // True for modes 0..6, i.e. measurement data, ignoring the lost bit.
  bool IsZEBData() const { return (FHeader & 0x7FFF) < 0x7000; }
  bool Lost() const { return FLost; }
  uint8_t Mode() const { return FMode; }
  std::string ModeText() const;
  bool ModeValid() const { return FModeValid; }
  int FilterIndex() const { return FFilterIndex; }
  uint8_t MeasFrequence() const { return FMeasFrequence; }
  std::string MeasFrequenceText() const;
  bool Scrambling() const { return FScrambling; }
  std::string ScramblingText() const { return FScrambling ? "ON" : "OFF"; }
  bool Dithering() const { return FDithering; }
  std::string DitheringText() const { return FDithering ? "ON" : "OFF"; }
  const std::string& Band() const { return FBand; }
  std::string BandText() const { return FBand == "BB" ? "Broadband" : "Narrowband"; }
  // Only 1, 1000 or 100000 after decoding.
  double Multiplier() const { return FMultiplier; }
  std::string MultiplierText() const;
  bool FpgaBit() const { return FFpgaBit; }
  uint8_t PPIindex() const { return FPPIindex; }
  std::string PPItext() const;
  uint8_t ScramblerIndex() const { return FScramblerIndex; }
  std::string ScramblerText() const;

 private:
  bool FLost = false;
  uint32_t FGateTime = 0;
  uint32_t FHeader = 0;
  bool FModeValid = false;
  bool FIntervalIndexValid = false;
  uint8_t FMode = 0;
  int FIntervalIndex = 0;
  int FFilterIndex = 0;
  bool FFpgaBit = false;
  // The defaults are always overwritten, because every constructor decodes.
  uint8_t FMeasFrequence = 10;
  bool FScrambling = false;
  bool FDithering = false;
  // "BB" for broadband (bit 2), "NB" otherwise.
  std::string FBand;
  double FMultiplier = 1000;
  uint8_t FPPIindex = 0;
  uint8_t FScramblerIndex = 0;
};
