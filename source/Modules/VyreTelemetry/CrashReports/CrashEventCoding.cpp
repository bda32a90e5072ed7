#include "VyreTelemetry/CrashReports/CrashReportingClient.hpp"

namespace vyre {

namespace {

void writeFrames(JSONWriter& writer, const CrashStackTrace& trace) {
    writer.key("stacktrace").beginObject().key("frames").beginArray();
    for (const auto& frame : trace.frames) {
        writer.beginObject()
            .memberIfPresent("function", frame.function)
            .memberIfPresent("package", frame.package)
            .memberIfPresent("instruction_addr", frame.instructionAddress)
            .memberIfPresent("image_addr", frame.imageAddress)
            .endObject();
    }
    writer.endArray().endObject();
}

void writeMechanism(JSONWriter& writer, const CrashMechanism& mechanism) {
    writer.key("mechanism").beginObject().member("type", mechanism.type).memberIfPresent("handled", mechanism.handled);
    if (mechanism.signal) {
        writer.key("meta").beginObject().key("signal").beginObject().member("number", *mechanism.signal);
        writer.memberIfPresent("code", mechanism.signalCode).memberIfPresent("name", mechanism.signalName);
        writer.endObject().endObject();
    }
    writer.endObject();
}

// {"<name>": {"values": [...]}}, the service's form of its lists.
template <class T, class Write>
void writeValues(JSONWriter& writer, std::string_view name, std::string_view list, const std::optional<std::vector<T>>& values,
                 Write write) {
    if (!values) return;
    writer.key(name).beginObject().key(list).beginArray();
    for (const auto& value : *values) write(value);
    writer.endArray().endObject();
}

}  // namespace

void JSONCoding<CrashEvent>::write(JSONWriter& writer, const CrashEvent& event) {
    writer.beginObject()
        .member("event_id", event.eventID)
        .member("timestamp", event.timestamp.unixTime())
        .member("level", event.level)
        .member("platform", event.platform)
        .memberIfPresent("release", event.release)
        .memberIfPresent("environment", event.environment);
    if (event.message) {
        writer.key("message").beginObject().member("formatted", event.message->formatted);
        writer.memberIfPresent("message", event.message->message);
        if (!event.message->params.empty()) writer.member("params", event.message->params);
        writer.endObject();
    }
    writeValues(writer, "exception", "values", event.exceptions, [&](const CrashException& exception) {
        writer.beginObject().member("type", exception.type).memberIfPresent("value", exception.value);
        writer.memberIfPresent("thread_id", exception.threadID);
        if (exception.mechanism) writeMechanism(writer, *exception.mechanism);
        if (exception.stacktrace) writeFrames(writer, *exception.stacktrace);
        writer.endObject();
    });
    writeValues(writer, "breadcrumbs", "values", event.breadcrumbs,
                [&](const CrashBreadcrumb& breadcrumb) { writer.value(breadcrumb); });
    writeValues(writer, "debug_meta", "images", event.debugImages, [&](const CrashDebugImage& image) {
        writer.beginObject()
            .member("type", image.type)
            .memberIfPresent("code_file", image.codeFile)
            .memberIfPresent("image_addr", image.imageAddress)
            .memberIfPresent("image_size", image.imageSize)
            .endObject();
    });
    writeValues(writer, "threads", "values", event.threads, [&](const CrashThread& thread) {
        writer.beginObject().member("id", thread.id).memberIfPresent("name", thread.name);
        writer.member("crashed", thread.crashed).member("current", thread.current);
        if (thread.stacktrace) writeFrames(writer, *thread.stacktrace);
        writer.endObject();
    });
    if (event.request) {
        writer.key("request").beginObject().memberIfPresent("url", event.request->url).memberIfPresent("method", event.request->method);
        if (!event.request->headers.empty()) writer.member("headers", event.request->headers);
        writer.memberIfPresent("query_string", event.request->queryString).endObject();
    }
    writer.memberIfPresent("server_name", event.serverName).memberIfPresent("extra", event.extra);
    if (event.user) {
        writer.key("user").beginObject()
            .memberIfPresent("id", event.user->userID)
            .memberIfPresent("email", event.user->email)
            .memberIfPresent("username", event.user->username)
            .memberIfPresent("ip_address", event.user->ipAddress)
            .endObject();
    }
    if (!event.tags.empty()) writer.member("tags", event.tags);
    if (!event.contexts.empty()) writer.member("contexts", event.contexts);
    writer.endObject();
}

void JSONCoding<CrashBreadcrumb>::write(JSONWriter& writer, const CrashBreadcrumb& breadcrumb) {
    writer.beginObject()
        .member("timestamp", breadcrumb.timestamp.unixTime())
        .member("type", breadcrumb.type)
        .member("category", breadcrumb.category)
        .member("level", breadcrumb.level)
        .memberIfPresent("message", breadcrumb.message)
        .memberIfPresent("data", breadcrumb.data)
        .endObject();
}

CrashBreadcrumb JSONCoding<CrashBreadcrumb>::read(const JSONReader& reader) {
    CrashBreadcrumb breadcrumb;
    breadcrumb.timestamp = Date::fromUnixTime(reader.read<double>("timestamp"));
    breadcrumb.type = reader.readIfPresent<std::string>("type").value_or("default");
    breadcrumb.category = reader.read<std::string>("category");
    breadcrumb.level = reader.readIfPresent<std::string>("level").value_or("info");
    breadcrumb.message = reader.readIfPresent<std::string>("message");
    if (auto data = reader.readIfPresent<JSONValue>("data"); data && data->objectValue()) breadcrumb.data = *data->objectValue();
    return breadcrumb;
}

}  // namespace vyre
