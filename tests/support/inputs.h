// SPDX-License-Identifier: Apache-2.0
// What the burner reads once and then decides on, set directly: the layout
// table copy the intake keeps and the partition list copy start-up keeps.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/items.h"
#include "flash/layout.h"

inline void use_layout(const std::vector<uint8_t> &table) {
  memset(validated.layout, 0, sizeof validated.layout);
  memcpy(validated.layout, table.data(), std::min(table.size(), sizeof validated.layout));
  validated.have_layout = true;
}

inline void use_snapshot(const std::string &text) { keep_snapshot(text.data(), text.size()); }
