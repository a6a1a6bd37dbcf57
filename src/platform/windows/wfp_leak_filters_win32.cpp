// Free of Qt: plain Win32 and the standard library, compiled by the MinGW check.
// Installs the leak policy's filter list (core/leak_wfp.h) in a dynamic WFP session.
#include "platform/windows/wfp_leak_filters.h"

#include <cstdlib>
#include <deque>

// The order matters: winsock before windows.h, the platform headers after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

namespace {

// Keys of the filtering platform's layers and condition fields (documented constants).
constexpr GUID kLayerConnectV4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAcceptV4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAcceptV6{
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kFieldFlags{
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kFieldLocalInterface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kFieldAppId{
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kFieldProtocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// The ICMP type is carried in the local port field.
constexpr GUID kFieldLocalPort{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kFieldRemotePort{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kFieldRemoteAddress{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

// This program's own provider and sublayer.
constexpr GUID kProvider{
    0x5b0f3c1e, 0x8d2a, 0x4e6b, {0x9a, 0x41, 0x2c, 0x7e, 0x11, 0x4f, 0x0d, 0x51}};
constexpr GUID kSublayer{
    0x5b0f3c1e, 0x8d2a, 0x4e6b, {0x9a, 0x41, 0x2c, 0x7e, 0x11, 0x4f, 0x0d, 0x52}};

constexpr UINT32 kSessionDynamic = 0x00000001;
// A block that no lower sublayer's permit can override.
constexpr UINT32 kFilterClearActionRight = 0x00000008;
constexpr DWORD kAlreadyExists = 0x80320009;

wchar_t kName[] = L"Q-VPN";
wchar_t kSublayerName[] = L"Q-VPN leak protection";

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string failure(const char* what, DWORD code) {
    char hex[16];
    wsprintfA(hex, "%08lX", static_cast<unsigned long>(code));
    return std::string(what) + " failed (0x" + hex + ")";
}

const GUID& layerKey(WfpLayer layer) {
    switch (layer) {
    case WfpLayer::connectV4:
        return kLayerConnectV4;
    case WfpLayer::connectV6:
        return kLayerConnectV6;
    case WfpLayer::acceptV4:
        return kLayerAcceptV4;
    case WfpLayer::acceptV6:
        return kLayerAcceptV6;
    }
    return kLayerConnectV4;
}

// Everything a filter's conditions point at, kept alive until the filter has been added.
struct Storage {
    std::deque<UINT64> numbers;
    std::deque<FWP_V4_ADDR_AND_MASK> v4;
    std::deque<FWP_V6_ADDR_AND_MASK> v6;
    std::deque<FWP_BYTE_ARRAY16> bytes16;
    std::deque<FWP_RANGE0> ranges;
    std::deque<FWP_BYTE_BLOB*> appIds;

    ~Storage() {
        for (FWP_BYTE_BLOB*& blob : appIds)
            FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
};

bool splitPrefix(const std::string& text, std::string& address, int& length) {
    const std::size_t slash = text.find('/');
    address = text.substr(0, slash);
    length = slash == std::string::npos ? -1 : std::atoi(text.c_str() + slash + 1);
    return !address.empty();
}

// One condition in the platform's form; false when it cannot be built now (an adapter that
// does not exist, an executable that cannot be found) or the value is malformed.
bool toCondition(const WfpCondition& condition, WfpLayer layer, Storage& storage,
                 FWPM_FILTER_CONDITION0& out) {
    out = {};
    out.matchType = condition.high.empty() ? FWP_MATCH_EQUAL : FWP_MATCH_RANGE;
    const bool v6 = layer == WfpLayer::connectV6 || layer == WfpLayer::acceptV6;
    const auto number = [](const std::string& text) {
        return static_cast<UINT32>(std::strtoul(text.c_str(), nullptr, 10));
    };
    const auto portValue = [&](FWP_VALUE0& value, const std::string& text) {
        value.type = FWP_UINT16;
        value.uint16 = static_cast<UINT16>(number(text));
    };
    switch (condition.field) {
    case WfpField::loopback:
        out.fieldKey = kFieldFlags;
        out.matchType = FWP_MATCH_FLAGS_ALL_SET;
        out.conditionValue.type = FWP_UINT32;
        out.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
        return true;
    case WfpField::localInterface: {
        NET_LUID luid{};
        if (ConvertInterfaceAliasToLuid(wide(condition.value).c_str(), &luid) != NO_ERROR)
            return false;
        out.fieldKey = kFieldLocalInterface;
        storage.numbers.push_back(luid.Value);
        out.conditionValue.type = FWP_UINT64;
        out.conditionValue.uint64 = &storage.numbers.back();
        return true;
    }
    case WfpField::appId: {
        FWP_BYTE_BLOB* blob = nullptr;
        if (FwpmGetAppIdFromFileName0(wide(condition.value).c_str(), &blob) != ERROR_SUCCESS)
            return false;
        storage.appIds.push_back(blob);
        out.fieldKey = kFieldAppId;
        out.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        out.conditionValue.byteBlob = blob;
        return true;
    }
    case WfpField::protocol:
        out.fieldKey = kFieldProtocol;
        out.conditionValue.type = FWP_UINT8;
        out.conditionValue.uint8 = static_cast<UINT8>(number(condition.value));
        return true;
    case WfpField::localPort:
    case WfpField::icmpType:
    case WfpField::remotePort:
        out.fieldKey = condition.field == WfpField::remotePort ? kFieldRemotePort : kFieldLocalPort;
        if (condition.high.empty()) {
            out.conditionValue.type = FWP_UINT16;
            out.conditionValue.uint16 = static_cast<UINT16>(number(condition.value));
        } else {
            storage.ranges.push_back({});
            portValue(storage.ranges.back().valueLow, condition.value);
            portValue(storage.ranges.back().valueHigh, condition.high);
            out.conditionValue.type = FWP_RANGE_TYPE;
            out.conditionValue.rangeValue = &storage.ranges.back();
        }
        return true;
    case WfpField::remoteAddress: {
        out.fieldKey = kFieldRemoteAddress;
        if (!condition.high.empty()) {
            FWP_BYTE_ARRAY16 low{}, high{};
            if (!v6 || InetPtonA(AF_INET6, condition.value.c_str(), low.byteArray16) != 1 ||
                InetPtonA(AF_INET6, condition.high.c_str(), high.byteArray16) != 1)
                return false;
            storage.bytes16.push_back(low);
            FWP_BYTE_ARRAY16* lowPtr = &storage.bytes16.back();
            storage.bytes16.push_back(high);
            FWP_BYTE_ARRAY16* highPtr = &storage.bytes16.back();
            storage.ranges.push_back({});
            FWP_RANGE0& range = storage.ranges.back();
            range.valueLow.type = FWP_BYTE_ARRAY16_TYPE;
            range.valueLow.byteArray16 = lowPtr;
            range.valueHigh.type = FWP_BYTE_ARRAY16_TYPE;
            range.valueHigh.byteArray16 = highPtr;
            out.conditionValue.type = FWP_RANGE_TYPE;
            out.conditionValue.rangeValue = &range;
            return true;
        }
        std::string address;
        int length = -1;
        if (!splitPrefix(condition.value, address, length))
            return false;
        if (v6) {
            FWP_V6_ADDR_AND_MASK mask{};
            if (InetPtonA(AF_INET6, address.c_str(), mask.addr) != 1)
                return false;
            mask.prefixLength = static_cast<UINT8>(length < 0 ? 128 : length);
            storage.v6.push_back(mask);
            out.conditionValue.type = FWP_V6_ADDR_MASK;
            out.conditionValue.v6AddrMask = &storage.v6.back();
            return true;
        }
        IN_ADDR raw{};
        if (InetPtonA(AF_INET, address.c_str(), &raw) != 1)
            return false;
        const int bits = length < 0 ? 32 : length;
        FWP_V4_ADDR_AND_MASK mask{};
        // The platform takes both in host byte order.
        mask.addr = ntohl(raw.S_un.S_addr);
        mask.mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        storage.v4.push_back(mask);
        out.conditionValue.type = FWP_V4_ADDR_MASK;
        out.conditionValue.v4AddrMask = &storage.v4.back();
        return true;
    }
    }
    return false;
}

} // namespace

WfpLeakFilters::~WfpLeakFilters() {
    remove();
}

std::string WfpLeakFilters::openSession() {
    if (engine_)
        return {};
    FWPM_SESSION0 session{};
    session.flags = kSessionDynamic;
    session.displayData.name = kName;
    HANDLE engine = nullptr;
    if (const DWORD code = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine))
        return failure("FwpmEngineOpen0", code);
    engine_ = engine;
    return {};
}

std::string WfpLeakFilters::install(const std::vector<WfpFilter>& filters) {
    if (std::string error = openSession(); !error.empty())
        return error;
    HANDLE engine = static_cast<HANDLE>(engine_);
    if (const DWORD code = FwpmTransactionBegin0(engine, 0))
        return failure("FwpmTransactionBegin0", code);
    const auto abort = [engine](std::string error) {
        FwpmTransactionAbort0(engine);
        return error;
    };

    FWPM_PROVIDER0 provider{};
    provider.providerKey = kProvider;
    provider.displayData.name = kName;
    if (const DWORD code = FwpmProviderAdd0(engine, &provider, nullptr);
        code && code != kAlreadyExists)
        return abort(failure("FwpmProviderAdd0", code));
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayer;
    sublayer.displayData.name = kSublayerName;
    sublayer.providerKey = const_cast<GUID*>(&kProvider);
    sublayer.weight = 0xFFFF;
    if (const DWORD code = FwpmSubLayerAdd0(engine, &sublayer, nullptr);
        code && code != kAlreadyExists)
        return abort(failure("FwpmSubLayerAdd0", code));

    for (const std::uint64_t id : filterIds_)
        if (const DWORD code = FwpmFilterDeleteById0(engine, id))
            return abort(failure("FwpmFilterDeleteById0", code));

    std::vector<std::uint64_t> added;
    for (const WfpFilter& description : filters) {
        Storage storage;
        std::vector<FWPM_FILTER_CONDITION0> conditions(description.conditions.size());
        bool usable = true;
        for (std::size_t i = 0; i < conditions.size() && usable; ++i)
            usable =
                toCondition(description.conditions[i], description.layer, storage, conditions[i]);
        // A permit that cannot be expressed now is left out; a block never is.
        if (!usable) {
            if (description.action == WfpAction::permit)
                continue;
            return abort("a blocking filter could not be built: " + description.name);
        }
        const std::wstring name = wide("Q-VPN " + description.name);
        FWPM_FILTER0 filter{};
        filter.displayData.name = const_cast<wchar_t*>(name.c_str());
        filter.providerKey = const_cast<GUID*>(&kProvider);
        filter.layerKey = layerKey(description.layer);
        filter.subLayerKey = kSublayer;
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = description.weight;
        filter.numFilterConditions = static_cast<UINT32>(conditions.size());
        filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
        if (description.action == WfpAction::permit) {
            filter.action.type = FWP_ACTION_PERMIT;
        } else {
            filter.action.type = FWP_ACTION_BLOCK;
            filter.flags = kFilterClearActionRight;
        }
        UINT64 id = 0;
        if (const DWORD code = FwpmFilterAdd0(engine, &filter, nullptr, &id))
            return abort(failure("FwpmFilterAdd0", code));
        added.push_back(id);
    }
    if (const DWORD code = FwpmTransactionCommit0(engine))
        return abort(failure("FwpmTransactionCommit0", code));
    filterIds_ = std::move(added);
    return {};
}

std::string WfpLeakFilters::remove() {
    filterIds_.clear();
    if (!engine_)
        return {};
    const DWORD code = FwpmEngineClose0(static_cast<HANDLE>(engine_));
    engine_ = nullptr;
    return code ? failure("FwpmEngineClose0", code) : std::string();
}
