// Stand-in until the card store lands.
#include "core/board/board.h"

namespace kelvo::board {

namespace {
Error not_yet() { return Error("not built yet"); }
}  // namespace

Result<types::Card> BoardService::card(std::string_view) { return not_yet(); }
Result<std::vector<types::Card>> BoardService::cards(std::string_view) { return not_yet(); }
Result<double> BoardService::next_position(std::string_view, std::string_view) { return not_yet(); }
Result<std::vector<types::CardComment>> BoardService::card_comments(std::string_view) { return not_yet(); }
Result<void> BoardService::add_comment_kind(std::string_view, std::string_view, std::string_view, std::string_view) {
  return not_yet();
}
Result<void> BoardService::comment_and_publish(std::string_view, std::string_view) { return not_yet(); }
Result<types::CardComment> BoardService::undo_memory(std::string_view, std::string_view) { return not_yet(); }
Result<types::Card> BoardService::create_card(std::string_view, const types::CreateCard&, std::string_view,
                                              std::string_view) {
  return not_yet();
}
awaitable<Result<types::Card>> BoardService::update_card(std::string, types::UpdateCard) { co_return not_yet(); }
awaitable<Result<void>> BoardService::delete_card(std::string) { co_return not_yet(); }

}  // namespace kelvo::board
