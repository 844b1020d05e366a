/*
 * Reads server state synchronously and copies libpulse's introspection replies into plain structs.
 * Each query clears its output, sends one request whose userdata points at that output, and lets
 * PulseLoop::complete wait for the operation and release it. The callbacks run on the mainloop
 * thread and write straight into the caller's variables; these stay valid because complete blocks
 * until the operation ends or is cancelled. All list queries share ListRequest, which appends one
 * converted item per reply until end of list.
 */
#include "platform/pulse/server_queries.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include <pulse/proplist.h>

namespace talvorin::pulse {
namespace {

// Every list callback gets the same shape: an item, or eol. Items are appended by `convert`.
template <typename Item, typename Info, typename Convert>
struct ListRequest {
  // This points at the caller's vector. The request itself lives on the querying function's stack
  // for the whole wait.
  std::vector<Item>* items;
  Convert convert;

  static void callback(pa_context*, const Info* info, int eol, void* userdata) {
    auto* request = static_cast<ListRequest*>(userdata);
    // A nonzero eol marks the end of the list or a failure, and carries no item. The info is only
    // valid during the callback, so convert copies out what is kept.
    if (eol == 0 && info != nullptr) request->items->push_back(request->convert(*info));
  }
};

// libpulse leaves absent strings null; they become empty strings here.
std::string textOf(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

std::int32_t processIDOf(const pa_proplist* properties) {
  if (properties == nullptr) return 0;
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return 0;
  std::int32_t value = 0;
  const char* end = text + std::strlen(text);
  // The whole text must be a number. "1234" gives 1234. "12ab" stops at 'a', so last != end and
  // the result is 0. "0" and "-5" fail the value < 1 test and also give 0.
  const auto [last, error] = std::from_chars(text, end, value);
  if (error != std::errc() || last != end || value < 1) return 0;
  return value;
}

SinkInputInfo sinkInputInfoOf(const pa_sink_input_info& info) {
  return SinkInputInfo{info.index,       info.sink,       info.client, processIDOf(info.proplist),
                       info.sample_spec, info.channel_map};
}

SinkInfo sinkInfoOf(const pa_sink_info& info) {
  return SinkInfo{info.index, textOf(info.name), textOf(info.monitor_source_name), info.sample_spec,
                  info.channel_map};
}

std::optional<std::string> realDefaultSink(const char* name) {
  if (name == nullptr) return std::nullopt;
  const std::string_view text(name);
  if (text.empty() || text == "@DEFAULT_SINK@" || text == "auto_null") return std::nullopt;
  return std::string(text);
}

OSStatus queryDefaultSinkName(PulseLoop& loop, std::optional<std::string>& outName) {
  outName.reset();
  // A capture-free lambda converts to the plain function pointer libpulse takes, and outName comes
  // back as userdata. A null info leaves outName reset.
  auto callback = [](pa_context*, const pa_server_info* info, void* userdata) {
    if (info != nullptr) {
      *static_cast<std::optional<std::string>*>(userdata) =
          realDefaultSink(info->default_sink_name);
    }
  };
  return loop.complete(pa_context_get_server_info(loop.context(), callback, &outName));
}

OSStatus querySink(PulseLoop& loop, const std::string& name, std::optional<SinkInfo>& outSink) {
  outSink.reset();
  // A name that matches no sink gets only a callback with eol set and no info, so outSink stays
  // empty.
  auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    *static_cast<std::optional<SinkInfo>*>(userdata) = sinkInfoOf(*info);
  };
  return loop.complete(
      pa_context_get_sink_info_by_name(loop.context(), name.c_str(), callback, &outSink));
}

OSStatus queryClients(PulseLoop& loop, std::vector<ClientInfo>& outClients) {
  outClients.clear();
  // When application.id is absent, pa_proplist_gets gives null, and textOf turns that into an
  // empty string.
  auto convert = [](const pa_client_info& info) {
    return ClientInfo{info.index, processIDOf(info.proplist),
                      textOf(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_ID))};
  };
  using Request = ListRequest<ClientInfo, pa_client_info, decltype(convert)>;
  // The convert lambda is stored in the request, and Request::callback is a static member, so it
  // fits the plain function pointer libpulse expects.
  Request request{&outClients, convert};
  return loop.complete(
      pa_context_get_client_info_list(loop.context(), &Request::callback, &request));
}

OSStatus querySourceOutputs(PulseLoop& loop, std::vector<SourceOutputInfo>& outOutputs) {
  outOutputs.clear();
  auto convert = [](const pa_source_output_info& info) {
    return SourceOutputInfo{info.index, info.source, info.client, processIDOf(info.proplist),
                            info.corked != 0};
  };
  using Request = ListRequest<SourceOutputInfo, pa_source_output_info, decltype(convert)>;
  Request request{&outOutputs, convert};
  return loop.complete(
      pa_context_get_source_output_info_list(loop.context(), &Request::callback, &request));
}

OSStatus queryMonitorSources(PulseLoop& loop, std::set<std::uint32_t>& outSources) {
  outSources.clear();
  std::vector<std::uint32_t> monitors;
  auto convert = [](const pa_source_info& info) {
    // Every reply is appended, so a source that is no monitor becomes a PA_INVALID_INDEX
    // placeholder, filtered out below. For example, source 0 (a microphone) and source 1 (the
    // monitor of sink 0) give {PA_INVALID_INDEX, 1}, and the set becomes {1}.
    return info.monitor_of_sink != PA_INVALID_INDEX ? info.index : PA_INVALID_INDEX;
  };
  using Request = ListRequest<std::uint32_t, pa_source_info, decltype(convert)>;
  Request request{&monitors, convert};
  const OSStatus status =
      loop.complete(pa_context_get_source_info_list(loop.context(), &Request::callback, &request));
  // This loop runs whatever the status, so items that arrived before a failure still reach the set
  // alongside the failure status.
  for (const std::uint32_t index : monitors) {
    if (index != PA_INVALID_INDEX) outSources.insert(index);
  }
  return status;
}

OSStatus querySinkInputs(PulseLoop& loop, std::vector<SinkInputInfo>& outInputs) {
  outInputs.clear();
  // The lambda wraps the same conversion that single replies use, so ListRequest can hold it by
  // value.
  auto convert = [](const pa_sink_input_info& info) { return sinkInputInfoOf(info); };
  using Request = ListRequest<SinkInputInfo, pa_sink_input_info, decltype(convert)>;
  Request request{&outInputs, convert};
  return loop.complete(
      pa_context_get_sink_input_info_list(loop.context(), &Request::callback, &request));
}

}  // namespace talvorin::pulse
