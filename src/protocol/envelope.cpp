/*
 * Fills the envelope and payload structs from JSON by means of tables that pair a key with a
 * pointer to the member it sets. decodeEnvelope parses the message text and keeps the payload as a
 * value tree in CmdInfo; the decodePayload overloads take such a tree. Both ways end in
 * decodeMembers, which looks up each member's key in the table and goes on past a value of the
 * wrong kind, keeping the first error. decodeEnvelope turns that error into a failure, while
 * decodePayload leaves the partly filled record with its caller.
 */
#include "protocol/envelope.hpp"

#include <variant>
#include <vector>

#include "common/text.hpp"
#include "protocol/keys.hpp"

namespace korvane {

namespace {

template <class Record>
struct Field {
    const char* name;
    // The alternative held decides what JSON the field takes: a string, an object that may be
    // absent, or any value at all.
    std::variant<std::string Record::*, std::optional<Json> Record::*, Json Record::*> member;
};

template <class Record>
using Fields = std::vector<Field<Record>>;

// With "number", "CmdBash", "cmd" and "string" the text is: json: cannot unmarshal number into
// field CmdBash.cmd of type string.
Error kindError(std::string_view got, std::string_view record, std::string_view key, std::string_view want) {
    return Error{"json: cannot unmarshal " + std::string(got) + " into field " + std::string(record) + "." +
                 std::string(key) + " of type " + std::string(want)};
}

// Sets one field from one member; returns the kind error, if any.
template <class Record>
MaybeError setField(Record& record, const Field<Record>& field, std::string_view recordName, const Json& value) {
    return std::visit(
        [&](auto member) -> MaybeError {
            using Member = std::remove_reference_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<Member, std::string>) {
                // Null is no error and leaves the text as it was; a value of another kind leaves
                // it too, but is reported.
                if (value.is_string()) record.*member = value.template get<std::string>();
                else if (!value.is_null()) return kindError(jsonKindName(value), recordName, field.name, "string");
            } else if constexpr (std::is_same_v<Member, std::optional<Json>>) {
                // Null is stored here, as absence: it clears an object that an earlier matching
                // key had set.
                if (value.is_object()) record.*member = value;
                else if (value.is_null()) record.*member = std::nullopt;
                else return kindError(jsonKindName(value), recordName, field.name, "object");
            } else {
                record.*member = value;  // any JSON value
            }
            return std::nullopt;
        },
        field.member);
}

// Members is either the list readJson filled or the items() of a Json object. Both give key and
// value pairs, and their order settles which of two matching keys is written last.
template <class Record, class Members>
MaybeError decodeMembers(const Members& members, Record& record, const Fields<Record>& fields,
                         std::string_view recordName) {
    MaybeError first;
    for (const auto& [key, value] : members) {
        for (const auto& field : fields) {
            // A key that matches no field is passed over without an error.
            if (!equalFold(key, field.name)) continue;
            auto err = setField(record, field, recordName, value);
            // The loop goes on after an error: {"appName": 7, "cmd": "yaml"} read as a CmdJson
            // reports appName but still sets Cmd to "yaml".
            if (err && !first) first = std::move(err);
            break;
        }
    }
    return first;
}

// A payload is already a value tree; its object members come in key order, as the payload's
// JSON text would give them.
template <class Record>
MaybeError decodeRecord(const Json& payload, Record& record, const Fields<Record>& fields,
                        std::string_view recordName) {
    // CmdInfo is null when the envelope had no "cmdInfo", so such a command gives an untouched
    // record and no error.
    if (payload.is_null()) return std::nullopt;
    if (!payload.is_object())
        return Error{"json: cannot unmarshal " + std::string(jsonKindName(payload)) + " into value of type " +
                     std::string(recordName)};
    return decodeMembers(payload.items(), record, fields, recordName);
}

}  // namespace

// Decoding errors name this field by the record's own spelling ("CmdJson.filename"); keys match
// without regard to case, so it is the key senders write as key::fileName.
constexpr char kFileNameField[] = "filename";

// The member's type picks the variant alternative, so a member of a type outside those three does
// not compile.
#define KORVANE_FIELD(Record, name, member) Field<Record>{name, &Record::member}

// The table is built once, on the first call. Members the payload does not mention keep the values
// r came with.
MaybeError decodePayload(const Json& payload, CmdBash& r) {
    static const Fields<CmdBash> fields{KORVANE_FIELD(CmdBash, key::cmd, Cmd)};
    return decodeRecord(payload, r, fields, "CmdBash");
}

MaybeError decodePayload(const Json& payload, CmdSystemd& r) {
    static const Fields<CmdSystemd> fields{KORVANE_FIELD(CmdSystemd, key::cmd, Cmd),
                                           KORVANE_FIELD(CmdSystemd, key::service, Service)};
    return decodeRecord(payload, r, fields, "CmdSystemd");
}

MaybeError decodePayload(const Json& payload, CmdDocker& r) {
    static const Fields<CmdDocker> fields{
        KORVANE_FIELD(CmdDocker, key::cmd, Cmd), KORVANE_FIELD(CmdDocker, key::image, Image),
        KORVANE_FIELD(CmdDocker, key::name, Name), KORVANE_FIELD(CmdDocker, key::options, Options)};
    return decodeRecord(payload, r, fields, "CmdDocker");
}

MaybeError decodePayload(const Json& payload, CmdDeploy& r) {
    static const Fields<CmdDeploy> fields{
        KORVANE_FIELD(CmdDeploy, key::appName, AppName), KORVANE_FIELD(CmdDeploy, key::app, App),
        KORVANE_FIELD(CmdDeploy, key::image, Image), KORVANE_FIELD(CmdDeploy, key::fileUrl, FileUrl),
        KORVANE_FIELD(CmdDeploy, key::fileType, FileType)};
    return decodeRecord(payload, r, fields, "CmdDeploy");
}

MaybeError decodePayload(const Json& payload, CmdDelete& r) {
    static const Fields<CmdDelete> fields{KORVANE_FIELD(CmdDelete, key::appName, AppName)};
    return decodeRecord(payload, r, fields, "CmdDelete");
}

MaybeError decodePayload(const Json& payload, CmdAppStart& r) {
    static const Fields<CmdAppStart> fields{KORVANE_FIELD(CmdAppStart, key::appName, AppName)};
    return decodeRecord(payload, r, fields, "CmdAppStart");
}

MaybeError decodePayload(const Json& payload, CmdAppStop& r) {
    static const Fields<CmdAppStop> fields{KORVANE_FIELD(CmdAppStop, key::appName, AppName)};
    return decodeRecord(payload, r, fields, "CmdAppStop");
}

MaybeError decodePayload(const Json& payload, CmdPid& r) {
    static const Fields<CmdPid> fields{KORVANE_FIELD(CmdPid, key::appName, AppName)};
    return decodeRecord(payload, r, fields, "CmdPid");
}

MaybeError decodePayload(const Json& payload, CmdJson& r) {
    static const Fields<CmdJson> fields{
        KORVANE_FIELD(CmdJson, key::cmd, Cmd), KORVANE_FIELD(CmdJson, key::appName, AppName),
        KORVANE_FIELD(CmdJson, kFileNameField, FileName), KORVANE_FIELD(CmdJson, key::parameter, Parameter)};
    return decodeRecord(payload, r, fields, "CmdJson");
}

Expected<CmdControl> decodeEnvelope(std::string_view payload) {
    static const Fields<CmdControl> fields{
        KORVANE_FIELD(CmdControl, key::cmdInfo, CmdInfo), KORVANE_FIELD(CmdControl, key::cmdType, CmdType),
        KORVANE_FIELD(CmdControl, key::assetCode, AssetCode), KORVANE_FIELD(CmdControl, key::subCmdType, SubCmdType),
        KORVANE_FIELD(CmdControl, key::requestId, RequestId)};
    // Collected beside the tree because an object in the tree gives its members in key order, not
    // in the order the message had them.
    JsonMembers members;
    auto value = readJson(payload, &members);
    if (!value) return value.error();
    CmdControl envelope;
    // A message that is just null gives an envelope with its fields empty, not an error.
    if (value->is_null()) return envelope;
    if (!value->is_object())
        return Error{"json: cannot unmarshal " + std::string(jsonKindName(*value)) + " into value of type CmdControl"};
    // The message's own member order decides which of two matching keys wins.
    if (auto err = decodeMembers(members, envelope, fields, "CmdControl")) return *err;
    return envelope;
}

}  // namespace korvane
