// Encodes a PCM frame and an event frame, decodes the stream one byte at a
// time, and prints "decoded 2 frames" when both come back as they were.
#include <CaptureProtocol/CaptureProtocol.h>

#include <cstdint>
#include <cstdio>
#include <variant>

int main() {
  // The extremes 32767 and -32768 check the byte split at both ends of the 16-bit range.
  const std::int16_t samples[] = {0, 1000, -1000, 32767, -32768};
  const capture::PcmFrame pcm = [&] {
    capture::PcmFrame frame;
    frame.source = capture::Source::mic;
    frame.seq = 7;
    frame.tsUs = 123456789;
    for (const std::int16_t s : samples) {
      // Each sample goes in as two bytes, low byte first: 1000 (0x03E8) becomes 0xE8 then 0x03,
      // and -1000 (0xFC18) becomes 0x18 then 0xFC.
      frame.samples.push_back(static_cast<std::uint8_t>(s & 0xFF));
      frame.samples.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return frame;
  }();
  const auto event = capture::FrameEncoder::event(nlohmann::json{{"type", "level"}, {"db", -12}});
  // If the event cannot be encoded, the test fails with exit status 1 and prints nothing.
  if (!event) return 1;

  capture::Bytes stream = capture::FrameEncoder::pcm(pcm);
  stream.insert(stream.end(), event->begin(), event->end());

  capture::FrameDecoder decoder;
  std::vector<capture::Frame> frames;
  // Feeding one byte per call makes every frame arrive split across many feed calls.
  for (const std::uint8_t byte : stream) {
    for (capture::Frame& frame : decoder.feed(std::span(&byte, 1))) frames.push_back(frame);
  }
  const auto* decodedPcm =
      frames.size() == 2 ? std::get_if<capture::PcmFrame>(&frames[0]) : nullptr;
  const auto* decodedEvent =
      frames.size() == 2 ? std::get_if<capture::EventFrame>(&frames[1]) : nullptr;
  // The event is compared as parsed JSON, so key order and spacing do not matter, and no bytes may
  // be left pending after the second frame.
  if (decodedPcm == nullptr || decodedEvent == nullptr || !(*decodedPcm == pcm) ||
      nlohmann::json::parse(decodedEvent->payload) !=
          nlohmann::json{{"type", "level"}, {"db", -12}} ||
      decoder.pendingBytes() != 0) {
    std::printf("decoded %zu frames, not the two encoded\n", frames.size());
    return 1;
  }
  std::printf("decoded %zu frames\n", frames.size());
  return 0;
}
