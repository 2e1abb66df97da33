// In-process costs of the runtime's building blocks: writing, checking and reading parcels,
// framing them, printing them, converting text, the registry's lookups, and a local call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/Wire.h"
#include "platform/text/String16.h"
#include "platform/text/TextOutput.h"
#include "platform/text/Unicode.h"
#include "servicemanager/Registry.h"
#include "services/SampleService.h"

namespace kelvo {
namespace {

// One fixed object address, written into parcels and registered under every registry name, so all
// the benchmarks handle the same reference.
const ObjectAddress kSomeObject{"kelvo.host.1234.00000000deadbeef", 0xDEADBEEF, 7};

// An int32 and a String16, the same values BM_WriteSmall writes; it is the input wherever a small
// parcel is read, printed or echoed.
Parcel smallParcel() {
    Parcel parcel;
    parcel.writeInt32(42);
    parcel.writeString16(String16("hello"));
    return parcel;
}

// Writes bytes / 4 int32 values 0, 1, 2 and so on: 64 KiB gives 16384 of them and 16 gives 4. A
// size not divisible by 4 rounds down.
Parcel wordsParcel(size_t bytes) {
    Parcel parcel;
    for (size_t i = 0; i < bytes / 4; ++i) parcel.writeInt32(static_cast<int32_t>(i));
    return parcel;
}

// What a find request and its answer carry.
Parcel findRequest() {
    // The interface token goes first and the name second, the order in which BM_ReadFindRequest
    // checks and reads them.
    Parcel parcel;
    parcel.writeInterfaceToken(String16(kServiceManagerDescriptor));
    parcel.writeString16(String16("kelvo.bench.service.0001"));
    return parcel;
}

// A list reply over n names.
Parcel listReply(int n) {
    Parcel parcel;
    // The count comes before the names, which is how BM_ReadListReply1000 knows how many strings
    // to read.
    parcel.writeInt32(n);
    for (int i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "kelvo.bench.service.%04d", i);
        parcel.writeString16(String16(name));
    }
    return parcel;
}

// Writing ----------------------------------------------------------------------------------

void BM_WriteSmall(benchmark::State& state) {
    String16 text("hello");
    for (auto _ : state) {
        Parcel parcel;
        parcel.writeInt32(42);
        parcel.writeString16(text);
        // DoNotOptimize keeps the compiler from dropping the writes as unused; each iteration
        // builds and frees a whole parcel, so allocation is part of the figure.
        benchmark::DoNotOptimize(parcel.data());
    }
}
BENCHMARK(BM_WriteSmall);

void BM_WriteFindRequest(benchmark::State& state) {
    String16 descriptor(kServiceManagerDescriptor);
    String16 name("kelvo.bench.service.0001");
    for (auto _ : state) {
        Parcel parcel;
        parcel.writeInterfaceToken(descriptor);
        parcel.writeString16(name);
        benchmark::DoNotOptimize(parcel.data());
    }
}
BENCHMARK(BM_WriteFindRequest);

void BM_WriteString16(benchmark::State& state) {
    // range(0) is the string length in characters: 8, 128 or 4096 copies of 'x'.
    String16 text(std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
    for (auto _ : state) {
        Parcel parcel;
        parcel.writeString16(text);
        benchmark::DoNotOptimize(parcel.data());
    }
    // Bytes are counted at two per UTF-16 unit, so the 128-character run reports 256 bytes per
    // iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_WriteString16)->Arg(8)->Arg(128)->Arg(4096);

void BM_WriteInt32s64KiB(benchmark::State& state) {
    for (auto _ : state) {
        Parcel parcel = wordsParcel(64 * 1024);
        benchmark::DoNotOptimize(parcel.data());
    }
    // Bytes processed count the 64 KiB of values; the parcel's own bookkeeping is not included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_WriteInt32s64KiB);

void BM_WriteObjectAddress(benchmark::State& state) {
    for (auto _ : state) {
        Parcel parcel;
        parcel.writeObjectAddress(kSomeObject);
        benchmark::DoNotOptimize(parcel.data());
    }
}
BENCHMARK(BM_WriteObjectAddress);

// Reading ----------------------------------------------------------------------------------

void BM_ReadSmall(benchmark::State& state) {
    Parcel parcel = smallParcel();
    for (auto _ : state) {
        // Rewinding to the start lets the same parcel be read in every iteration; without it, the
        // second pass would begin at the end of the data.
        parcel.setDataPosition(0);
        int32_t value = 0;
        String16 text;
        parcel.readInt32(&value);
        parcel.readString16(&text);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ReadSmall);

void BM_ReadFindRequest(benchmark::State& state) {
    Parcel parcel = findRequest();
    String16 descriptor(kServiceManagerDescriptor);
    for (auto _ : state) {
        parcel.setDataPosition(0);
        bool ok = parcel.checkInterfaceToken(descriptor);
        String16 name;
        parcel.readString16(&name);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(name.data());
    }
}
BENCHMARK(BM_ReadFindRequest);

void BM_ReadString16(benchmark::State& state) {
    Parcel parcel;
    parcel.writeString16(String16(std::string(static_cast<size_t>(state.range(0)), 'x').c_str()));
    for (auto _ : state) {
        parcel.setDataPosition(0);
        String16 text;
        parcel.readString16(&text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_ReadString16)->Arg(8)->Arg(128)->Arg(4096);

void BM_ReadInt32s64KiB(benchmark::State& state) {
    Parcel parcel = wordsParcel(64 * 1024);
    for (auto _ : state) {
        parcel.setDataPosition(0);
        int32_t value = 0;
        // The loop ends at the first readInt32 that does not return OK, which comes after the last
        // of the 16384 values.
        int64_t sum = 0;
        while (parcel.readInt32(&value) == OK) sum += value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_ReadInt32s64KiB);

void BM_ReadObjectAddress(benchmark::State& state) {
    Parcel parcel;
    parcel.writeObjectAddress(kSomeObject);
    for (auto _ : state) {
        parcel.setDataPosition(0);
        ObjectAddress address;
        // isNull starts true and readObjectAddress is left to set it; only the address is kept
        // alive against optimisation.
        bool isNull = true;
        parcel.readObjectAddress(&address, &isNull);
        benchmark::DoNotOptimize(address.socketName.data());
    }
}
BENCHMARK(BM_ReadObjectAddress);

void BM_ReadListReply1000(benchmark::State& state) {
    Parcel parcel = listReply(1000);
    for (auto _ : state) {
        parcel.setDataPosition(0);
        int32_t count = 0;
        parcel.readInt32(&count);
        Vector<String16> names;
        // Each name comes from the returning overload and is added to a fresh Vector, so growing
        // the vector is part of the time.
        for (int32_t i = 0; i < count; ++i) names.add(parcel.readString16());
        benchmark::DoNotOptimize(names.size());
    }
}
BENCHMARK(BM_ReadListReply1000)->Unit(benchmark::kMicrosecond);

// Checking received bytes and framing --------------------------------------------------------

void BM_SetData64KiB(benchmark::State& state) {
    Parcel source = wordsParcel(64 * 1024);
    Parcel parcel;
    for (auto _ : state) {
        // No object offsets are passed, so setData receives only the same 64 KiB of plain bytes in
        // every iteration.
        parcel.setData(source.data(), source.dataSize(), nullptr, 0);
        benchmark::DoNotOptimize(parcel.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_SetData64KiB);

void BM_SetDataWithObjects(benchmark::State& state) {
    Parcel source;
    for (int64_t i = 0; i < state.range(0); ++i) source.writeObjectAddress(kSomeObject);
    Parcel parcel;
    for (auto _ : state) {
        // Here setData also gets the offsets of the 1 or 100 object addresses written above, which
        // is the difference from BM_SetData64KiB.
        parcel.setData(source.data(), source.dataSize(), source.objectOffsets().data(),
                       source.objectOffsets().size());
        benchmark::DoNotOptimize(parcel.data());
    }
}
BENCHMARK(BM_SetDataWithObjects)->Arg(1)->Arg(100);

void BM_EncodeFrame(benchmark::State& state) {
    Parcel parcel = wordsParcel(static_cast<size_t>(state.range(0)));
    FrameHeader header;
    // Only the code is set in the header; the body is the 16-byte or 64 KiB parcel, and the bytes
    // processed count that body, not the header.
    header.codeOrStatus = 3;
    for (auto _ : state) {
        std::vector<uint8_t> bytes = encodeFrame(header, parcel);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(16)->Arg(64 * 1024);

// Decoding a frame of int32 values, without and with the type table, which the receiver
// checks whole.
void BM_DecodeFrame(benchmark::State& state) {
    Parcel source = wordsParcel(static_cast<size_t>(state.range(0)));
    FrameHeader header;
    header.codeOrStatus = 3;
    // ArgsProduct runs four cases: 16 and 65536 bytes, each without and with the type table.
    header.withTypes = state.range(1) != 0;
    std::vector<uint8_t> bytes = encodeFrame(header, source);
    for (auto _ : state) {
        FrameHeader decoded;
        Parcel parcel;
        if (decoded.decode(bytes.data()) != OK ||
            decodeBody(decoded, bytes.data() + FrameHeader::kSize, &parcel) != OK ||
            parcel.hasTypeTable() != header.withTypes) {
            // SkipWithError marks the run as failed but does not leave the loop by itself, hence
            // the break.
            state.SkipWithError("the frame did not decode");
            break;
        }
        benchmark::DoNotOptimize(parcel.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->ArgsProduct({{16, 64 * 1024}, {0, 1}});

// The newer values, one of each, written and read back.
void BM_WriteReadNewerValues(benchmark::State& state) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        Parcel parcel;
        parcel.writeInt64(-2);
        parcel.writeBool(true);
        parcel.writeDouble(0.5);
        // Each iteration writes one int64, one bool, one double, an 8-byte array and a UTF-8
        // string, then reads them back in the same order.
        parcel.writeByteArray(bytes, sizeof bytes);
        parcel.writeUtf8String("kelvo.bench");
        int64_t i64 = 0;
        bool flag = false;
        double real = 0;
        std::vector<uint8_t> array;
        std::string text;
        parcel.readInt64(&i64);
        parcel.readBool(&flag);
        parcel.readDouble(&real);
        parcel.readByteArray(&array);
        parcel.readUtf8String(&text);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_WriteReadNewerValues);

// Printing ---------------------------------------------------------------------------------

void printLoop(benchmark::State& state, const Parcel& parcel) {
    size_t printed = 0;
    for (auto _ : state) {
        BufferOutput out;
        parcel.print(out);
        // printed keeps the text size of the last iteration for the printed_bytes counter; bytes
        // processed count the parcel's data, not the printed text.
        printed = out.text().size();
        benchmark::DoNotOptimize(out.text().data());
    }
    state.counters["printed_bytes"] = static_cast<double>(printed);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(parcel.dataSize()));
}

// The temporary parcel lives until printLoop returns, so the reference printLoop holds stays valid
// for the whole run.
void BM_PrintSmall(benchmark::State& state) { printLoop(state, smallParcel()); }
BENCHMARK(BM_PrintSmall);

void BM_PrintFindRequest(benchmark::State& state) { printLoop(state, findRequest()); }
BENCHMARK(BM_PrintFindRequest);

void BM_PrintListReply1000(benchmark::State& state) { printLoop(state, listReply(1000)); }
BENCHMARK(BM_PrintListReply1000)->Unit(benchmark::kMicrosecond);

void BM_PrintInt32s64KiB(benchmark::State& state) { printLoop(state, wordsParcel(64 * 1024)); }
BENCHMARK(BM_PrintInt32s64KiB)->Unit(benchmark::kMicrosecond);

// Text -------------------------------------------------------------------------------------

const char kMixedText[] = "kelvo.bench \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end";

void BM_String16FromUtf8(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration times the conversion together with the String16's allocation and release.
        String16 text(kMixedText);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_String16FromUtf8);

void BM_Utf8FromString16(benchmark::State& state) {
    String16 text(kMixedText);
    for (auto _ : state) {
        // text.size() is passed as the length, so every iteration converts every code unit of the
        // same string.
        std::string bytes = utf8FromUtf16(text.data(), text.size());
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_Utf8FromString16);

// The registry and a local call --------------------------------------------------------------

Registry filledRegistry(int n) {
    Registry registry;
    for (int i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "kelvo.bench.service.%04d", i);
        // Every name maps to kSomeObject with the same last argument; only the names differ.
        registry.add(String16(name), kSomeObject, 1);
    }
    return registry;
}

void BM_RegistryFind1000(benchmark::State& state) {
    Registry registry = filledRegistry(1000);
    // 0500 is the middle of the 1000 names, which run from 0000 to 0999.
    String16 name("kelvo.bench.service.0500");
    for (auto _ : state) benchmark::DoNotOptimize(registry.find(name));
}
BENCHMARK(BM_RegistryFind1000);

void BM_RegistryNames1000(benchmark::State& state) {
    Registry registry = filledRegistry(1000);
    for (auto _ : state) {
        // names() builds a new Vector of all 1000 names in each iteration.
        Vector<String16> names = registry.names();
        benchmark::DoNotOptimize(names.size());
    }
}
BENCHMARK(BM_RegistryNames1000)->Unit(benchmark::kMicrosecond);

// The same echo as the cross-process round trip, called directly in this process.
void BM_LocalEchoSmall(benchmark::State& state) {
    ServiceSpec spec;
    spec.name = "bench.echo";
    spec.descriptor = "kelvo.bench.IEcho";
    sp<SampleService> echo = new SampleService(spec, false);
    Parcel data = smallParcel();
    for (auto _ : state) {
        Parcel reply;
        // Code 3 goes straight to the object's sendTransaction in this process, with no framing or
        // socket; a fresh reply in each iteration starts empty.
        echo->sendTransaction(3, data, reply, 0);
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_LocalEchoSmall);

}  // namespace
}  // namespace kelvo

// BENCHMARK_MAIN supplies main, which parses the library's flags and runs every benchmark
// registered above.
BENCHMARK_MAIN();
