// The serial devices present, as JSON text: the one listing that the korlink
// tool, the Python package and C programs all read.
#include <nlohmann/json.hpp>

#include "KorCon/KorLinkApi.h"
#include "platform/SerialPortList.h"
#include "platform/Utf8Text.h"

namespace korlink {

namespace {

using TJson = nlohmann::ordered_json;

// Device strings may hold any bytes; JSON text must be valid UTF-8.
TJson Text(const std::optional<std::string>& bytes)
{
  return bytes ? TJson(ValidUtf8(*bytes)) : TJson(nullptr);
}

template <typename Value> TJson Number(const std::optional<Value>& value)
{
  return value ? TJson(*value) : TJson(nullptr);
}

// {"pid": 4242, "program": "tio", "lock": "flock"}, or null.
TJson Holder(const std::optional<TPortHolder>& holder)
{
  if (!holder)
    return nullptr;
  return {{"pid", holder->Pid > 0 ? TJson(holder->Pid) : TJson(nullptr)},
          {"program", holder->Program.empty() ? TJson(nullptr) : TJson(ValidUtf8(holder->Program))},
          {"lock", std::string(PortLockKindName(holder->Kind))}};
}

} // namespace

std::string LinkPorts()
{
  TJson ports = TJson::array();
  for (const TSerialPortInfo& port : ListSerialPorts())
    ports.push_back({{"device", Text(port.Device)},
                     {"name", Text(port.Name)},
                     {"description", Text(port.Description)},
                     {"hwid", Text(port.Hwid)},
                     {"location", Text(port.Location)},
                     {"interface", Text(port.Interface)},
                     {"by_id", Text(port.ByID)},
                     {"driver", Text(port.Driver)},
                     {"vid", Number(port.Vid)},
                     {"pid", Number(port.Pid)},
                     {"manufacturer", Text(port.Manufacturer)},
                     {"product", Text(port.Product)},
                     {"serial_number", Text(port.SerialNumber)},
                     {"locked_by", Number(port.LockedBy)},
                     {"probe_line", Text(port.ProbeLine)},
                     {"holder", Holder(port.Holder)}});
  return ports.dump();
}

} // namespace korlink
