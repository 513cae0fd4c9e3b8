// The accented lower-case Latin letters a member id folds to ASCII: the
// letters of the languages teammates are most often named in. Upper-case
// accented letters are not here on purpose: they become a dash.
#include "core/board/member_id.h"

namespace kelvo::board {

char fold_latin_letter(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': case U'ą':
      return 'a';
    case U'ç': case U'ć': case U'č':
      return 'c';
    case U'ď':
      return 'd';
    case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ę': case U'ě':
      return 'e';
    case U'ì': case U'í': case U'î': case U'ï':
      return 'i';
    case U'ľ': case U'ł':
      return 'l';
    case U'ñ': case U'ń': case U'ň':
      return 'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ő':
      return 'o';
    case U'ř':
      return 'r';
    case U'ß': case U'ś': case U'š':
      return 's';
    case U'ť':
      return 't';
    case U'ù': case U'ú': case U'û': case U'ü': case U'ů': case U'ű':
      return 'u';
    case U'ý': case U'ÿ':
      return 'y';
    case U'ź': case U'ż': case U'ž':
      return 'z';
    default:
      return 0;
  }
}

}  // namespace kelvo::board
