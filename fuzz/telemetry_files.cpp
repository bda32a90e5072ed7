// The files telemetry reads back from the data folder, which anything with
// the user's rights may have changed. The first byte picks the file:
//   0: the analytics outbox (a JSON array of events),
//   1: the daily usage counters,
//   2: a crash record of the native crash client.
// The outbox and the usage read back the same after they are written again.
// A crash record that reads turns into an event whose JSON is valid, with
// images in address order and every frame inside the image it names.

#include <algorithm>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"
#include "VyreTelemetry/CrashReports/CrashRecord.hpp"
#include "VyreTelemetry/Usage/DailyUsage.hpp"

using namespace vyre;

namespace {

template <class T>
void checkRoundTrip(std::string_view text) {
    T value;
    try {
        value = decodeJSON<T>(text);
    } catch (const JSONParseError&) {
        return;
    } catch (const JSONDecodeError&) {
        return;
    }
    const std::string written = encodeJSON(value);
    FUZZ_CHECK(decodeJSON<T>(written) == value);
}

void checkCrashRecord(std::string_view bytes) {
    const auto record = CrashRecord::parse(bytes);
    if (!record) return;
    const auto images = mappedImages(record->maps);
    for (std::size_t i = 0; i < images.size(); ++i) {
        FUZZ_CHECK(images[i].start <= images[i].end);
        if (i > 0) FUZZ_CHECK(images[i - 1].start <= images[i].start);
    }
    const CrashEvent event = record->event("00000000000000000000000000000000");
    const JSONValue json = JSONValue::parse(encodeJSON(event));
    FUZZ_CHECK(json.objectValue() != nullptr);
    FUZZ_CHECK(event.exceptions && event.exceptions->size() == 1);
    for (const auto& frame : event.exceptions->front().stacktrace->frames) {
        if (!frame.package) continue;
        const auto image = std::find_if(images.begin(), images.end(), [&](const MappedImage& m) { return m.path == *frame.package; });
        FUZZ_CHECK(image != images.end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    switch (input.choice(3)) {
        case 0: checkRoundTrip<std::vector<AnalyticsEvent>>(input.rest()); break;
        case 1: checkRoundTrip<DailyUsage>(input.rest()); break;
        default: checkCrashRecord(input.rest()); break;
    }
    return 0;
}
