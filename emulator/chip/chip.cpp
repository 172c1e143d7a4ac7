/*
 * Forwards every call unchanged to the owned ChipModel, keeping its internals out of chip.h.
 */
#include "chip.h"

#include "chip_model.h"

namespace sim {

// The model keeps a reference to field, which must outlive this Chip.
Chip::Chip(Field &field, const ChipOptions &options) : model_(std::make_unique<ChipModel>(field, options)) {}

// Defaulted here because unique_ptr can delete ChipModel only where its type is complete.
Chip::~Chip() = default;

std::uint8_t Chip::read(std::uint8_t reg, double now_us) { return model_->read(reg, now_us); }

void Chip::write(std::uint8_t reg, std::uint8_t value, double now_us) { model_->write(reg, value, now_us); }

void Chip::power_on_reset(double now_us) { model_->power_on_reset(now_us); }

void Chip::set_crypto_fault(CryptoFault fault, double now_us) { model_->set_crypto_fault(fault, now_us); }

}  // namespace sim
