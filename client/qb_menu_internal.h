// Helpers shared by the menu's layout, drawing and input passes; not part of
// the module's interface.
#pragma once

#include "client/qb_menu.h"

// advances[c] through menu_char_index.
f32 menu_char_advance(const f32* advances, char c);
// The label characters drawing reads: label_length, at most the label's room.
u64 menu_label_run_length(const MenuWidget* w);
// An item count of a choice, icon row or segments widget, at most 7.
u64 menu_item_limit(u64 item_count);
// Measuring and drawing agree: a widget has a label when its length is not 0.
bool menu_has_label(const MenuWidget* w);
// The sum of advances[c] * text_size over length characters, in order.
f32 menu_text_width(const f32* advances, const char* text, u64 length, f32 text_size);
// An item text's length as its u8 field holds it: 0 for a null text, at most 255.
u8 menu_item_text_length(const char* text);
