// The JSON form of an NDEF message, as rc522-card, rc522d and the local API
// print it:
//   {"records":[{"tnf":1,"type":"U","uri":"https://example.com"},
//               {"tnf":1,"type":"T","lang":"en","text":"hello"},
//               {"tnf":2,"type":"text/plain","payload":"68656c6c6f"}]}
// Every record has "tnf" (0..7) and "type" (the type field, "" when there is
// none), "id" when it has one, and the decoded fields of its kind:
//   URI "U"                      uri
//   Text "T"                     lang, text (UTF-8, also when stored as UTF-16)
//   Smart Poster "Sp"            uri, titles [{lang, text}], action ("open",
//                                "save", "edit"), size, mime, other (records
//                                of other kinds inside, e.g. an icon), those
//                                present
//   application/vnd.wfa.wsc      ssid, auth, encryption, key (names as in
//                                ndef::wifi_auth_name / wifi_encryption_name)
//   android.com:pkg              package
//   empty (TNF 0)                nothing more
//   any other record             payload (lower-case hex)
#pragma once

#include <nlohmann/json.hpp>

#include "ndef.h"

namespace ndef {

// The keys keep the order above (nlohmann::ordered_json), so the printed
// form is exactly the one shown.  Throws Error where a record of a decoded
// kind is malformed (the same errors as decode_*): a message is shown whole
// or not at all.
nlohmann::ordered_json to_json(const Record &record);
nlohmann::ordered_json to_json(const Message &message);

// The reverse, for the kinds above (a record given by "payload" hex is taken
// as it is).  Throws std::invalid_argument naming the record and the field.
Record record_from_json(const nlohmann::json &j);
Message message_from_json(const nlohmann::json &j);
Message message_from_json(const nlohmann::ordered_json &j);

}  // namespace ndef
