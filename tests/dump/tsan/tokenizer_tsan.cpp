// Nine threads tokenise the same scripts at once, the first of them before the shared keyword
// tables exist; every thread must see the same tokens. Run under ThreadSanitizer.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/dump/dump_test_util.h"

int main() {
    const auto scripts = orvtest_dump::GeneratedScripts();
    std::string text;
    for (const auto& s : scripts) text += s;
    std::vector<std::string> results(9);
    std::vector<std::thread> threads;
    for (int i = 0; i < 9; ++i)
        threads.emplace_back([&, i] {
            std::string r;
            for (int k = 0; k < 3; ++k)
                r = orvtest_dump::TokenTrace(text, orv::dump::TEncoding::Utf8, i % 3 == 0 ? 0 : 5 + i);
            results[i] = r;
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < 9; ++i)
        if (results[i] != results[0] || results[i].empty()) {
            std::printf("thread %d differs\n", i);
            return 1;
        }
    std::printf("9 threads, identical results (%zu bytes of trace)\n", results[0].size());
    return 0;
}
