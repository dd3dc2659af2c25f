// libFuzzer target for the tokenizer and the splitter: string mode and stream mode (a small
// block size taken from the input) must give the same tokens, and splitting never crashes.
// Build: tests/dump/fuzz/build.sh; run: /tmp/sql_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dump/dbscript.h"
#include "tests/dump/dump_test_util.h"

namespace {

class NullCommand : public orv::dump::TScriptCommand {
public:
    bool HasConnection() const override { return true; }
    void Connect() override {}
    int64_t Execute(const std::string&) override { return 0; }
    int ErrorCode(const std::exception&) const override { return 0; }
};

class NullScript : public orv::dump::TBaseScript {
protected:
    std::unique_ptr<orv::dump::TBaseScriptProcessor> GetProcessor() override {
        return std::make_unique<orv::dump::TMyScriptProcessor>(this);
    }
    std::unique_ptr<orv::dump::TScriptCommand> CreateCommand() override {
        return std::make_unique<NullCommand>();
    }
};

std::string Trace(const std::string& text, orv::dump::TEncoding enc, size_t block) {
    try {
        return orvtest_dump::TokenTrace(text, enc, block);
    } catch (const orv::dump::EParserError& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t block = 1 + data[0] % 17;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (Trace(text, orv::dump::TEncoding::Utf8, 0) != Trace(text, orv::dump::TEncoding::Utf8, block)) std::abort();
    try {
        NullScript s;
        orv::dump::TMemoryStream m(text);
        s.ExecuteStream(&m);
    } catch (const orv::dump::EParserError&) {
    } catch (const orv::dump::EScriptError&) {
    }
    return 0;
}
