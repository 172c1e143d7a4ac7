// The RF field: every card in it hears every frame; the cards that answer do
// so bit-synchronously (same frame delay time), so their answers superpose.
// Where they send different bits the reader sees a collision.
#include <memory>

#include "card.h"
#include "cards.h"
#include "frame_trace.h"
#include "trace.h"

namespace sim {

class CardFieldImpl {
 public:
  struct Slot {
    std::unique_ptr<cards::Card> card;
    bool present = false;
  };
  std::vector<Slot> slots;
  bool rf = false;
  cards::FrameDecoder decoder;
};

CardField::CardField() : impl_(std::make_unique<CardFieldImpl>()) {}
CardField::~CardField() = default;

std::size_t CardField::add(const CardConfig &cfg) {
  impl_->slots.push_back({std::make_unique<cards::Card>(cfg), false});
  return impl_->slots.size() - 1;
}

std::size_t CardField::count() const { return impl_->slots.size(); }

void CardField::set_present(std::size_t card, bool present, double /*now_us*/) {
  if (card >= impl_->slots.size()) return;
  auto &slot = impl_->slots[card];
  if (slot.present == present) return;
  slot.present = present;
  if (present && impl_->rf) slot.card->power_up();
  if (!present) slot.card->power_down();
  if (trace_enabled()) {
    const std::string &name = slot.card->config().name;
    trace("CARD %s %s the field", name.empty() ? std::to_string(card).c_str() : name.c_str(),
          present ? "enters" : "leaves");
  }
}

void CardField::set_rf(bool on, double /*now_us*/) {
  impl_->rf = on;
  for (auto &slot : impl_->slots) {
    if (!slot.present) continue;
    if (on) slot.card->power_up();
    else slot.card->power_down();
  }
}

AirReply CardField::exchange(const AirFrame &frame, double /*now_us*/) {
  const bool tracing = trace_enabled();
  if (tracing) trace("%s", impl_->decoder.pcd(frame).c_str());
  AirReply reply;
  if (impl_->rf) {
    std::vector<cards::Answer> answers;
    for (auto &slot : impl_->slots) {
      cards::Answer a;
      if (slot.present && slot.card->receive(frame, a)) answers.push_back(a);
    }
    if (!answers.empty()) {
      reply.answered = true;
      reply.delay_us = cards::frame_delay_us(frame);
      reply.session = answers[0].session;
      for (const auto &a : answers) {
        if (a.bits > reply.bits) reply.bits = a.bits;
        reply.parity_error = reply.parity_error || a.parity_error;
      }
      // Superpose bit by bit: a bit is clean where every card sending it sends
      // the same value; where they differ both Manchester halves are
      // modulated (the reader stores 1 there and sees a collision).
      for (std::size_t i = 0; i < reply.bits; ++i) {
        bool any0 = false, any1 = false;
        for (const auto &a : answers) {
          if (i >= a.bits) continue;
          if ((a.data[i / 8] >> (i % 8)) & 1) any1 = true;
          else any0 = true;
        }
        if (any1) reply.data[i / 8] = std::uint8_t(reply.data[i / 8] | (1u << (i % 8)));
        if (any0 && any1 && !reply.collision) {
          reply.collision = true;
          reply.coll_bit = i;
        }
      }
      // Answers enciphered under different sessions cannot both be
      // deciphered: garbage from the first bit on.
      for (const auto &a : answers) {
        if (a.session != reply.session && !reply.collision) {
          reply.collision = true;
          reply.coll_bit = 0;
        }
      }
    }
  }
  if (tracing) trace("%s", impl_->decoder.picc(reply).c_str());
  return reply;
}

const std::vector<std::uint8_t> &CardField::memory(std::size_t card) const {
  return impl_->slots.at(card).card->memory();
}

}  // namespace sim

namespace sim {

CardConfig CardField::snapshot(std::size_t card) const { return impl_->slots.at(card).card->snapshot(); }

bool CardField::write_card_files(std::string &error) const {
  bool ok = true;
  for (const auto &slot : impl_->slots) {
    const CardConfig c = slot.card->snapshot();
    if (c.card_file.empty()) continue;
    std::string e;
    if (!write_dump_file(c.card_file, c, e) && ok) {
      error = e;
      ok = false;
    }
  }
  return ok;
}

}  // namespace sim
