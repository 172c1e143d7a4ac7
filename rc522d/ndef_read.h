// The NDEF message of a card that has just arrived, for readers with
// `ndef = true`: read with as few commands as the message needs, bounded in
// bytes and in time, and never trusting what the card says about itself.
//
// Type 2 tags (NTAG21x, Ultralight): the geometry from GET_VERSION, READs
// of the capability container and of the TLV area until the NDEF TLV is
// complete.  MIFARE Classic 1K and 4K: the MAD sector(s) with the public MAD
// key A0A1A2A3A4A5, the NDEF sectors with the public NDEF key D3F7D3F7D3F7,
// key A only; no other key is ever tried.
#pragma once

#include "port.h"

namespace picc {
class Pcd;
}

namespace rc522d {

// Runs on the chip session of a poll that has just found `card` (and halted
// it): activates the card again, reads, halts it again.  Anything that goes
// wrong (the card left, another card answered, no NDEF, a malformed TLV or
// message, the bounds) is an NdefRead without records that says why; a bus
// failure is the bus's exception (devbus::Error).
NdefRead read_ndef_message(picc::Pcd &pcd, const Card &card, Steady::time_point deadline);

}  // namespace rc522d
