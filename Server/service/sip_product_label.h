// The product's own label: requests meant for public gates carry it in
// their "Quorva-Guid" header. Every place that compares the label uses
// this one value.
#pragma once

#include "hal_types.h"

inline constexpr GUID SIP_PRODUCT_LABEL = {0x6b3c1f0e, 0x51a2, 0x4c7d, {0x9e, 0x13, 0x2a, 0x7f, 0x40, 0xd5, 0x88, 0x61}};
