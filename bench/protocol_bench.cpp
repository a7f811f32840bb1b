// How fast the server judges datagrams: the work done per block and per control request,
// without the network. Run: build/default/bench/velmorin_bench
#include <benchmark/benchmark.h>

#include "image/image.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

const platform::Ipv4Endpoint kBox{0xc0a80214, 5000};
std::string fixed_clock() { return "Wed Dec 16 14:28:25 2026"; }

// The vector holds one block more than body_size says, and body_size must be set before
// index_blocks, which is handed nothing but the image.
ImageDescriptor image_of(int32_t body_size) {
  ImageDescriptor image;
  image.body.assign(static_cast<std::size_t>(body_size) + kBlockBytes, 0x5a);
  image.body_size = body_size;
  index_blocks(image);
  image.option_number = 100;
  return image;
}

void BM_AnswerBlockRequest(benchmark::State& state) {
  const ImageDescriptor image = image_of(4 << 20);
  const auto verbose_level = static_cast<int>(state.range(0));
  StreamAnswer answer;
  uint16_t index = 1;
  for (auto _ : state) {
    // Encoding the request is inside the timed loop, so its cost counts in each iteration.
    const auto request = encode_block_request(index, 1024);
    answer_block_request(request, kBox, image, verbose_level, fixed_clock, answer);
    benchmark::DoNotOptimize(answer.reply.data());
    // Cycles through 1 to block_count - 2, so block 0 and the last block are never asked for: with
    // 4096 blocks, 4094 % 4094 + 1 goes back to 1.
    index = static_cast<uint16_t>(index % (image.block_count - 2) + 1);
  }
  // Counts the 1024 data bytes of a block, not the 8 bytes ahead of them in the reply.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_AnswerBlockRequest)->Arg(0)->Arg(2);

void BM_AnswerControlRequest(benchmark::State& state) {
  UpgradeTable table;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) {
    // The hardware number grows with i, so no two entries share one; the request below carries
    // that of entry 0.
    table.register_image(i % 3, "00000000", 0x201 + i, 0x1000, 0x0203,
                         "udp: 192.168.2.170 8500 123");
  }
  // Built once, outside the timed loop, unlike the block request above.
  const std::vector<uint8_t> request =
      encode_control_request({0x201, 0x1000, 0x0202, 0, "1234ABCD extra words"});
  for (auto _ : state) {
    ControlAnswer answer = answer_control_request(request, kBox, table, 0, fixed_clock);
    benchmark::DoNotOptimize(answer.reply.data());
  }
}
BENCHMARK(BM_AnswerControlRequest)->Arg(1)->Arg(64);

}  // namespace
}  // namespace velmorin

BENCHMARK_MAIN();
