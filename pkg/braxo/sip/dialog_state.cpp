#include "pkg/braxo/sip/dialog_state.hpp"

namespace braxo::sip {

std::string DialogStateString(DialogState s) {
  switch (s) {
    case DialogStateEstablished:
      return "Established";
    case DialogStateConfirmed:
      return "Confirmed";
    case DialogStateEnded:
      return "Ended";
    default:
      return "Unknown Dialog State";
  }
}

}  // namespace braxo::sip
