#include "mux/view/sprites.h"

namespace jiv::client::sprites {

namespace {

using Drawing = std::array<std::string_view, kLines>;
using Sprite = std::array<Drawing, kPoses>;

constexpr std::string_view kBlank = "            ";
// Every eye position of a drawing holds this placeholder, and nothing else does.
constexpr std::string_view kEyeMark = "·";

constexpr std::array<std::string_view, kKinds> kNames = {"cat",   "crow", "frog", "fox",   "whale", "bee",
                                                         "bat",   "crab", "yak",  "moth",  "sloth", "newt",
                                                         "hare",  "trout", "boar", "ram",  "wren",  "ibex"};

constexpr std::array<Sprite, kKinds> kSheet = {{
    // cat
    Sprite{{
        Drawing{kBlank, R"~(   /\ /\    )~", R"~(  ( ·   ·)  )~", R"~(   (  ω )   )~", R"~(  (_)(_)    )~"},
        Drawing{kBlank, R"~(   /\ /\    )~", R"~(  ( ·   ·)  )~", R"~(   (  ω )   )~", R"~(  (_)(_)~   )~"},
        Drawing{kBlank, R"~(  /\  /\    )~", R"~(  ( ·   ·)  )~", R"~(   (  ω )~  )~", R"~(  (_)(_)    )~"},
    }},
    // crow
    Sprite{{
        Drawing{kBlank, R"~(    ___     )~", R"~(   ( · >>   )~", R"~(  /  )_)    )~", R"~(   /  \     )~"},
        Drawing{kBlank, R"~(    ___     )~", R"~(   ( · >>   )~", R"~(  /  )/)    )~", R"~(   /  \     )~"},
        Drawing{kBlank, R"~(    ___     )~", R"~(   ( · >>   )~", R"~(  /  )_)    )~", R"~(   |  |     )~"},
    }},
    // frog
    Sprite{{
        Drawing{kBlank, R"~(   (·)(·)   )~", R"~(  (  __  )  )~", R"~(  /(    )\  )~", R"~( ^^  ^^  ^^ )~"},
        Drawing{kBlank, R"~(   (·)(·)   )~", R"~(  (  __  )  )~", R"~(  /(    )\  )~", R"~(  ^^    ^^  )~"},
        Drawing{kBlank, R"~(   (·)(·)   )~", R"~(  (  __  )  )~", R"~( _/(    )\_ )~", R"~( ^^  ^^  ^^ )~"},
    }},
    // fox
    Sprite{{
        Drawing{kBlank, R"~(  /\   /\   )~", R"~(  \ · · /   )~", R"~(   \ v /~~  )~", R"~(    \_/     )~"},
        Drawing{kBlank, R"~(  /\   /\   )~", R"~(  \ · · /   )~", R"~(   \ v / ~~ )~", R"~(    \_/     )~"},
        Drawing{kBlank, R"~(  /|   |\   )~", R"~(  \ · · /   )~", R"~(   \ v /~~  )~", R"~(    \_/     )~"},
    }},
    // whale
    Sprite{{
        Drawing{kBlank, R"~(      .     )~", R"~(  .-'''-.__/)~", R"~( ( ·     __<)~", R"~(  `-...-'   )~"},
        Drawing{kBlank, R"~(     ':'    )~", R"~(  .-'''-.__/)~", R"~( ( ·     __<)~", R"~(  `-...-'   )~"},
        Drawing{kBlank, R"~(      .     )~", R"~(  .-'''-.__ )~", R"~( ( ·     __\)~", R"~(  `-...-'   )~"},
    }},
    // bee
    Sprite{{
        Drawing{kBlank, R"~(    \ /     )~", R"~(   (·_·)    )~", R"~(  =(###)=>  )~", R"~(    ` `     )~"},
        Drawing{kBlank, R"~(    \ /     )~", R"~(   (·_·)    )~", R"~(  ~(###)~>  )~", R"~(    ` `     )~"},
        Drawing{kBlank, R"~(    / \     )~", R"~(   (·_·)    )~", R"~(  =(###)=>  )~", R"~(    ` `     )~"},
    }},
    // bat
    Sprite{{
        Drawing{kBlank, R"~(  /\   /\   )~", R"~( / (·.·) \  )~", R"~(/_/ \_/ \_\ )~", R"~(    ^ ^     )~"},
        Drawing{kBlank, R"~(  /\   /\   )~", R"~( / (·.·) \  )~", R"~( \_\   /_/  )~", R"~(    ^ ^     )~"},
        Drawing{kBlank, R"~(  /\   /\   )~", R"~( / (·.·) \  )~", R"~(/_/ \_/ \_\ )~", R"~(     v      )~"},
    }},
    // crab
    Sprite{{
        Drawing{kBlank, R"~( (\/)  (\/) )~", R"~(  \ ·  · /  )~", R"~(  (______)  )~", R"~(  / /  \ \  )~"},
        Drawing{kBlank, R"~( (\_)  (_/) )~", R"~(  \ ·  · /  )~", R"~(  (______)  )~", R"~(  / /  \ \  )~"},
        Drawing{kBlank, R"~( (\/)  (\/) )~", R"~(  \ ·  · /  )~", R"~(  (______)  )~", R"~(  \ \  / /  )~"},
    }},
    // yak
    Sprite{{
        Drawing{kBlank, R"~( _        _ )~", R"~(( \______/ ))~", R"~(  ( ·  · )  )~", R"~(  /|    |\  )~"},
        Drawing{kBlank, R"~( _        _ )~", R"~(( \______/ ))~", R"~(  ( ·  · )  )~", R"~(  ||    ||  )~"},
        Drawing{kBlank, R"~( \        / )~", R"~(( \______/ ))~", R"~(  ( ·  · )  )~", R"~(  /|    |\  )~"},
    }},
    // moth
    Sprite{{
        Drawing{kBlank, R"~(  \  ..  /  )~", R"~( (\ (··) /) )~", R"~(  \\ )( //  )~", R"~(     ''     )~"},
        Drawing{kBlank, R"~(  \  ..  /  )~", R"~( (/ (··) \) )~", R"~(  \\ )( //  )~", R"~(     ''     )~"},
        Drawing{kBlank, R"~(  /  ..  \  )~", R"~( (\ (··) /) )~", R"~(  \\ )( //  )~", R"~(     ''     )~"},
    }},
    // sloth
    Sprite{{
        Drawing{kBlank, R"~(   .----.   )~", R"~(  ( ·  · )  )~", R"~(  (  --  )  )~", R"~( c/ '--' \c )~"},
        Drawing{kBlank, R"~(   .----.   )~", R"~(  ( ·  · )  )~", R"~(  (  --  )  )~", R"~( c\ '--' /c )~"},
        Drawing{kBlank, R"~(   .----.   )~", R"~(  ( ·  · )  )~", R"~(  (  __  )  )~", R"~( c/ '--' \c )~"},
    }},
    // newt
    Sprite{{
        Drawing{kBlank, R"~(    ____    )~", R"~(  _(·  ·)_  )~", R"~( < ______ >~)~", R"~(   /    \   )~"},
        Drawing{kBlank, R"~(    ____    )~", R"~(  _(·  ·)_  )~", R"~( < ______ >_)~", R"~(   /    \   )~"},
        Drawing{kBlank, R"~(    ____    )~", R"~(  _(·  ·)_  )~", R"~( < ______ >~)~", R"~(   \    /   )~"},
    }},
    // hare
    Sprite{{
        Drawing{kBlank, R"~(   (\ /)    )~", R"~(   (· ·)    )~", R"~(  c(") (")  )~", R"~(    ^ ^     )~"},
        Drawing{kBlank, R"~(   (| |)    )~", R"~(   (· ·)    )~", R"~(  c(") (")  )~", R"~(    ^ ^     )~"},
        Drawing{kBlank, R"~(   (\ /)    )~", R"~(   (· ·)    )~", R"~(  c(") (")  )~", R"~(   ^   ^    )~"},
    }},
    // trout
    Sprite{{
        Drawing{kBlank, R"~(   .----.   )~", R"~( ><(     ·> )~", R"~(   `----'   )~", R"~(            )~"},
        Drawing{kBlank, R"~(   .----.   )~", R"~( }<(     ·> )~", R"~(   `----'   )~", R"~(            )~"},
        Drawing{kBlank, R"~(   .----.   )~", R"~( ><(     ·> )~", R"~(   `-^--'   )~", R"~(            )~"},
    }},
    // boar
    Sprite{{
        Drawing{kBlank, R"~(   /\__/\   )~", R"~(  ( ·  · )  )~", R"~(  ( (oo) )  )~", R"~(  /_/  \_\  )~"},
        Drawing{kBlank, R"~(   /\__/\   )~", R"~(  ( ·  · )  )~", R"~(  ( (oo) )  )~", R"~(  \_\  /_/  )~"},
        Drawing{kBlank, R"~(   /|__|\   )~", R"~(  ( ·  · )  )~", R"~(  ( (oo) )  )~", R"~(  /_/  \_\  )~"},
    }},
    // ram
    Sprite{{
        Drawing{kBlank, R"~( ((      )) )~", R"~(  \\____//  )~", R"~(   ( ·· )   )~", R"~(   /|  |\   )~"},
        Drawing{kBlank, R"~( ((      )) )~", R"~(  \\____//  )~", R"~(   ( ·· )   )~", R"~(   ||  ||   )~"},
        Drawing{kBlank, R"~( (((    ))) )~", R"~(  \\____//  )~", R"~(   ( ·· )   )~", R"~(   /|  |\   )~"},
    }},
    // wren
    Sprite{{
        Drawing{kBlank, R"~(     _      )~", R"~(   _(·>     )~", R"~(  \___)     )~", R"~(    ^^      )~"},
        Drawing{kBlank, R"~(     _      )~", R"~(   _(·>     )~", R"~(  /___)     )~", R"~(    ^^      )~"},
        Drawing{kBlank, R"~(     _      )~", R"~(   _(·>     )~", R"~(  \___)     )~", R"~(    ^ ^     )~"},
    }},
    // ibex
    Sprite{{
        Drawing{kBlank, R"~(  (\    /)  )~", R"~(   \\__//   )~", R"~(   (·  ·)   )~", R"~(   /|  |\   )~"},
        Drawing{kBlank, R"~(  (\    /)  )~", R"~(   \\__//   )~", R"~(   (·  ·)   )~", R"~(   |/  \|   )~"},
        Drawing{kBlank, R"~(  (/    \)  )~", R"~(   \\__//   )~", R"~(   (·  ·)   )~", R"~(   /|  |\   )~"},
    }},
}};

}  // namespace

std::string_view glyph(Eye e) {
  static constexpr std::array<std::string_view, 6> kGlyphs = {"·", "✦", "×", "◉", "@", "°"};
  const auto i = static_cast<std::size_t>(e);
  return i < kGlyphs.size() ? kGlyphs[i] : kGlyphs[0];
}

std::string_view kind_name(unsigned kind) { return kNames[kind % kKinds]; }

std::array<std::string, kLines> render_frame(unsigned kind, unsigned pose, Eye eye) {
  const Drawing& d = kSheet[kind % kKinds][pose % kPoses];
  const std::string_view g = glyph(eye);
  std::array<std::string, kLines> out;
  for (unsigned i = 0; i < kLines; ++i) {
    const std::string_view line = d[i];
    std::string& o = out[i];
    o.reserve(line.size() + 4);
    for (std::size_t at = 0; at < line.size();) {
      if (line.substr(at, kEyeMark.size()) == kEyeMark) {
        o += g;
        at += kEyeMark.size();
      } else {
        o += line[at++];
      }
    }
  }
  return out;
}

std::string crowd_line(const std::vector<CrowdEntry>& crowd) {
  std::string out;
  for (const auto& e : crowd) out += glyph(e.eye);
  return out;
}

}  // namespace jiv::client::sprites
