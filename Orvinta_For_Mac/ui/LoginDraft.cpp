/*
 * Each setter compares, stores and then signals, so handlers read the new value, and a two-way
 * binding that writes the same value back ends there instead of going round again.
 */
#include "LoginDraft.hpp"

namespace orvinta::ui {

void LoginDraft::setEmail(const QString& value) {
    if (email_ == value) return;
    email_ = value;
    emit emailChanged();
}

void LoginDraft::setPassword(const QString& value) {
    if (password_ == value) return;
    password_ = value;
    emit passwordChanged();
}

void LoginDraft::setRegistering(bool value) {
    if (registering_ == value) return;
    registering_ = value;
    emit registeringChanged();
}

void LoginDraft::setReferralCode(const QString& value) {
    if (referralCode_ == value) return;
    referralCode_ = value;
    emit referralCodeChanged();
}

}  // namespace orvinta::ui
