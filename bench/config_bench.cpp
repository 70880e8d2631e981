// Parsing configuration files, against reading the same bytes one at a
// time from the stream (the parser's floor) and against tokenizing them
// without building the tree.
//
// Two shapes, each at 1 MB and 10 MB: many siblings in one container, and
// a few long arrays. Parsing is linear when the 10 MB run takes at most 12
// times as long as the 1 MB run of the same shape.
#include <benchmark/benchmark.h>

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

void BM_Parse(benchmark::State &state) {
    over_text(state, [&state](FILE *file) {
        Config *config = config_parse_file(file, "bench.cfg");
        state.PauseTiming();
        if (config == nullptr) state.SkipWithError("parse failed");
        config_free(config);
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

BENCHMARK(BM_ReadBytes)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tokens)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
