#pragma once

#include <string>

#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/JSON.hpp"

namespace orvinta {

// The answer to a registration: the new user, read from the same object as
// the extra keys "activation_required" and "activation_delivery".
struct RegistrationReceipt {
    User user;
    bool activationRequired = false;
    bool developmentMailbox = false;

    bool operator==(const RegistrationReceipt&) const = default;

    // Written in the shape it is read from (the delivery only when it is the development mailbox).
    void encodeJSON(JSONWriter& writer) const {
        json::write(writer, user);
        writer.member("activation_required").boolean(activationRequired);
        if (developmentMailbox) writer.member("activation_delivery").string("development_mailbox");
    }

    static RegistrationReceipt decodeJSON(const JSONReader& reader) {
        RegistrationReceipt receipt;
        receipt.user = json::read<User>(reader);
        if (auto required = reader.member("activation_required"); required && !required->isNull())
            receipt.activationRequired = required->boolean();
        if (auto delivery = reader.member("activation_delivery"); delivery && !delivery->isNull())
            receipt.developmentMailbox = delivery->string() == "development_mailbox";
        return receipt;
    }
};

}  // namespace orvinta
