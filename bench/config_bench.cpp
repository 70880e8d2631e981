// Parsing configuration files, against reading the same bytes one at a
// time from the stream (the parser's floor) and against tokenizing them
// without building the tree.
//
// Two shapes, each at 1 MB and 10 MB: many siblings in one container, and
// a few long arrays. Parsing is linear when the 10 MB run takes at most 12
// times as long as the 1 MB run of the same shape.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "config_internal.h"

namespace {

constexpr size_t kMegabyte = 1000 * 1000;

// `vehicle { k0 = ...; k1 = ...; ... }` with numbers, words and strings.
std::string many_siblings(size_t bytes) {
    std::string text = "vehicle {\n";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += "    key" + std::to_string(i) + " = ";
        switch (i % 3) {
        case 0: text += std::to_string(static_cast<double>(i) * 0.125) + ";\n"; break;
        case 1: text += "word_" + std::to_string(i % 97) + ";\n"; break;
        default: text += "\"a quoted value " + std::to_string(i) + "\";\n"; break;
        }
    }
    return text + "}\n";
}

// Four arrays `a0 = [1.25, -3.5e2, ...];` sharing the size.
std::string long_arrays(size_t bytes) {
    std::string text;
    for (int array = 0; array < 4; ++array) {
        text += "a" + std::to_string(array) + " = [";
        const size_t end = bytes * static_cast<size_t>(array + 1) / 4;
        for (size_t i = 0; text.size() < end; ++i) {
            text += (i % 2 == 0 ? "1.25" : "-3.5e2") + std::string(", ");
        }
        text += "];\n";
    }
    return text;
}

std::string &text_of(int shape, int megabytes) {
    static std::string cache[2][11];
    std::string &text = cache[shape][megabytes];
    if (text.empty()) {
        const size_t bytes = static_cast<size_t>(megabytes) * kMegabyte;
        text = shape == 0 ? many_siblings(bytes) : long_arrays(bytes);
    }
    return text;
}

// Runs `pass` over a fresh stream of the benchmark's text in every
// iteration.
template <typename Pass>
void over_text(benchmark::State &state, Pass pass) {
    std::string &text = text_of(static_cast<int>(state.range(0)),
                                static_cast<int>(state.range(1)));
    for (auto _ : state) {
        FILE *file = fmemopen(text.data(), text.size(), "r");
        pass(file);
        std::fclose(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadBytes(benchmark::State &state) {
    over_text(state, [](FILE *file) {
        size_t count = 0;
        while (getc_unlocked(file) != EOF) ++count;
        benchmark::DoNotOptimize(count);
    });
}

void BM_Tokens(benchmark::State &state) {
    over_text(state, [](FILE *file) {
        _Parser parser{};
        parser.file_name = "bench.cfg";
        parser.file = file;
        ConfigToken kind = TOKEN_NONE;
        char buffer[256];
        size_t count = 0;
        while (get_token(&parser, &kind, buffer, sizeof buffer) == 0 &&
               kind != TOKEN_END_OF_FILE) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    });
}

// The tree of a 10 MB file takes tens of megabytes in small blocks. Left to
// the allocator, whether freeing it hands the pages back to the kernel
// depends on what ran before, so a run of the large file would sometimes
// pay for fresh pages while the small file's always came from the process:
// a third more time, from the kernel, not the parser. Both sizes therefore
// run in the same state: with fresh memory, handed back after every parse
// (as in a program that parses its configuration once), or with memory the
// process keeps.
enum class Memory { fresh = 0, reused = 1 };

void BM_Parse(benchmark::State &state) {
    const auto memory = static_cast<Memory>(state.range(2));
    if (memory == Memory::reused) {
        // Kept from an untimed first parse on: freed pages stay with the
        // process, and the long arrays come from the heap rather than from
        // mappings of their own.
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        std::string &text = text_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
        FILE *file = fmemopen(text.data(), text.size(), "r");
        config_free(config_parse_file(file, "bench.cfg"));
        std::fclose(file);
    }
    over_text(state, [&state, memory](FILE *file) {
        Config *config = config_parse_file(file, "bench.cfg");
        state.PauseTiming();
        if (config == nullptr) state.SkipWithError("parse failed");
        config_free(config);
        if (memory == Memory::fresh) malloc_trim(0);
        state.ResumeTiming();
    });
}

// Arguments: shape (0 siblings, 1 arrays), size in MB.
void shapes_and_sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"arrays", "MB"});
    for (int shape : {0, 1}) {
        for (int megabytes : {1, 10}) b->Args({shape, megabytes});
    }
}

// The same, each in both memory states.
void shapes_sizes_and_memory(benchmark::internal::Benchmark *b) {
    b->ArgNames({"arrays", "MB", "reused"});
    for (int shape : {0, 1}) {
        for (int megabytes : {1, 10}) {
            for (Memory memory : {Memory::fresh, Memory::reused}) b->Args({shape, megabytes, static_cast<int>(memory)});
        }
    }
}

BENCHMARK(BM_ReadBytes)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tokens)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse)->Apply(shapes_sizes_and_memory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
