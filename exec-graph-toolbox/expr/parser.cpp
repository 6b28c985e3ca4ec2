/*
 * Turns expression text into an `Expr` in two passes. `Matcher` is a backtracking
 * recursive-descent matcher whose node-making rules run through `rule`, which either appends a
 * node or records a failed attempt for the error message. `Pratt` then walks the flat list of
 * operands and operators in a statement, groups them by binding power, and recurses into the
 * nested statements left by parentheses and call arguments. Each pass has a nesting flag that,
 * once set, stays set and makes the pass fail. `parse_expression` runs both passes on a whole
 * text.
 */
#include "exec-graph-toolbox/expr/parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/text/echo.hpp"

namespace exec_graph_toolbox::expr {

std::string_view rule_name(Rule rule) noexcept {
    // Indexed by the enumerator's value, so the names must stand in the same order as `Rule`; a
    // new rule needs an entry at the same place here.
    static constexpr std::array<std::string_view, 13> names = {
        "EOI",      "WHITESPACE", "program",   "statement", "expr",     "prefix",   "infix",
        "infix_add", "infix_mul", "infix_pow", "number",    "variable", "function",
    };
    return names[static_cast<std::size_t>(rule)];
}

namespace {

// ---- grammar matcher ----

class Matcher {
public:
    explicit Matcher(std::string_view text) : text_(text) {}

    using Nodes = std::vector<ParseNode>;

    // Makes no node of its own: `out` receives the statement node and then the EOI node, which
    // `parse_expression` relies on.
    bool program(Nodes& out) {
        skip();
        if (!statement(out)) return false;
        skip();
        return eoi(out);
    }

    bool statement(Nodes& out) {
        return rule(Rule::statement, out, [this](Nodes& children) {
            // Counts the statements open at once, one for each parenthesis or call argument
            // entered. The early return leaves the count raised, which does no harm because
            // `too_deep_` makes every later rule fail at once.
            if (++depth_ > max_nesting) {
                too_deep_ = true;
                return false;
            }
            const bool ok = statement_body(children);
            --depth_;
            return ok;
        });
    }

    // `expr` is silent: its match leaves only its children's nodes.
    bool expr(Nodes& out) {
        // `literal` does not look at the nesting flag as `rule` does, so it is tested here before
        // a parenthesis is consumed.
        if (too_deep_) return false;
        const std::size_t start = pos_;
        const std::size_t kept = out.size();
        if (literal("(")) {
            skip();
            if (statement(out)) {
                skip();
                if (literal(")")) return true;
            }
            // A group that fails to close gives back both its text and the nodes it had added, so
            // the alternatives below start from a clean state.
            restore(start, out, kept);
        }
        // The call must be tried before the variable, or `sin(x)` would match as the variable
        // `sin` and leave the parenthesis behind.
        return function(out) || variable(out) || number(out);
    }

    bool prefix(Nodes& out) {
        return rule(Rule::prefix, out, [this](Nodes&) { return literal("+") || literal("-"); });
    }
    bool infix_add(Nodes& out) {
        return rule(Rule::infix_add, out, [this](Nodes&) { return literal("+") || literal("-"); });
    }
    bool infix_mul(Nodes& out) {
        return rule(Rule::infix_mul, out, [this](Nodes&) { return literal("*") || literal("/") || literal("%"); });
    }
    bool infix_pow(Nodes& out) {
        return rule(Rule::infix_pow, out, [this](Nodes&) { return literal("**") || literal("^"); });
    }
    // The power goes first because `infix_mul` would otherwise take the first star of `**` as a
    // multiplication.
    bool infix(Nodes& out) { return infix_pow(out) || infix_add(out) || infix_mul(out); }

    bool number(Nodes& out) {
        return rule(Rule::number, out, [this](Nodes&) {
            // A leading zero stands alone before the point: `0.5` matches whole, but `012` matches
            // only `0` and leaves `12` for the caller to reject.
            if (literal("0")) {
            } else if (peek_in('1', '9')) {
                ++pos_;
                while (peek_in('0', '9')) ++pos_;
            } else {
                return false;
            }
            const std::size_t before_point = pos_;
            if (literal(".")) {
                // A point without a digit after it is given back, so `1.` yields the number `1`
                // and the point remains unread.
                if (!peek_in('0', '9')) {
                    pos_ = before_point;
                    return true;
                }
                while (peek_in('0', '9')) ++pos_;
            }
            return true;
        });
    }

    bool variable(Nodes& out) {
        return rule(Rule::variable, out, [this](Nodes&) {
            // The first character must be a letter; digits and underscores count only after it, so
            // `_x` is no variable.
            if (!peek_letter()) return false;
            ++pos_;
            while (peek_letter() || peek_in('0', '9') || peek_is('_')) ++pos_;
            return true;
        });
    }

    // The children are the name, as a variable node, followed by one statement node per argument;
    // `Pratt::from_primary` depends on that order. Whitespace may separate the name from the
    // parenthesis, so `sin (x)` is a call too.
    bool function(Nodes& out) {
        return rule(Rule::function, out, [this](Nodes& children) {
            if (!variable(children)) return false;
            skip();
            if (!literal("(")) return false;
            skip();
            // (statement ("," statement)*)?
            {
                const std::size_t start = pos_;
                const std::size_t kept = children.size();
                if (statement(children)) {
                    for (;;) {
                        // The state before the comma is kept so that a comma without an argument
                        // can be undone. In `f(1,)` the comma is given back, the closing
                        // parenthesis is then not found at that place, and the call fails.
                        const std::size_t at = pos_;
                        const std::size_t count = children.size();
                        skip();
                        if (literal(",")) {
                            skip();
                            if (statement(children)) continue;
                        }
                        restore(at, children, count);
                        break;
                    }
                } else {
                    // No first argument is not yet a failure, since `f()` is allowed; the closing
                    // parenthesis below decides.
                    restore(start, children, kept);
                    if (too_deep_) return false;
                }
            }
            skip();
            return literal(")");
        });
    }

    bool eoi(Nodes& out) {
        return rule(Rule::EOI, out, [this](Nodes&) { return pos_ == text_.size(); });
    }

    // Succeeds only on at least one whitespace character. It adds no node and records no attempt,
    // so its failure reads "unknown parsing error".
    bool whitespace_rule() {
        const std::size_t start = pos_;
        skip();
        return pos_ > start;
    }

    // Describes the farthest position at which a rule failed, which may lie well beyond the place
    // where the matcher finally gave up after backtracking.
    [[nodiscard]] SyntaxError error() const {
        SyntaxError e;
        e.position = attempt_pos_;
        e.too_deep = too_deep_;
        if (!too_deep_) {
            e.expected = attempts_;
            std::sort(e.expected.begin(), e.expected.end());
            // The same rule can be recorded twice at one position: after `1 +` a variable is tried
            // both as a function name and by itself. Sorting first brings the repeats together for
            // `unique`.
            e.expected.erase(std::unique(e.expected.begin(), e.expected.end()), e.expected.end());
        }
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < e.position && i < text_.size(); ++i) {
            const auto c = static_cast<unsigned char>(text_[i]);
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        e.line = line;
        e.column = column;
        return e;
    }

    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
    void skip() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

private:
    bool statement_body(Nodes& children) {
        {
            const std::size_t start = pos_;
            // The sign is optional, so its failure is ignored, but the attempt is still recorded
            // and can appear in the error. Only one sign is taken per operand: `--x` does not
            // match, `-(-x)` does.
            if (!prefix(children)) pos_ = start;
        }
        skip();
        if (!expr(children)) return false;
        for (;;) {
            // An operator counts only together with its operand. For `1 +` the operator node is
            // removed again, the statement ends after `1` and its whitespace, and `program` then
            // fails because text is left over.
            const std::size_t at = pos_;
            const std::size_t count = children.size();
            skip();
            if (infix(children)) {
                skip();
                prefix(children);
                skip();
                if (expr(children)) continue;
            }
            restore(at, children, count);
            break;
        }
        // Whitespace after the last operand belongs to the statement.
        skip();
        // The limit may have been hit inside an operand that was just rolled back, so success has
        // to be withdrawn here.
        return !too_deep_;
    }

    template <class Body>
    bool rule(Rule r, Nodes& out, Body&& body) {
        if (too_deep_) return false;
        const std::size_t start = pos_;
        // Both values must be taken before `body` runs, because the inner rules may add attempts
        // at this same position. They let `track` tell the inner attempts from the older ones.
        const std::size_t attempts_index = start == attempt_pos_ ? attempts_.size() : 0;
        const std::size_t previous = attempts_at(start);
        ParseNode node;
        node.rule = r;
        node.start = start;
        if (body(node.children)) {
            node.end = pos_;
            node.text = text_.substr(start, pos_ - start);
            out.push_back(std::move(node));
            return true;
        }
        pos_ = start;
        track(r, start, attempts_index, previous);
        return false;
    }

    [[nodiscard]] std::size_t attempts_at(std::size_t pos) const noexcept {
        return pos == attempt_pos_ ? attempts_.size() : 0;
    }

    // Records a failed rule at the position where it started (see the header).
    void track(Rule r, std::size_t pos, std::size_t attempts_index, std::size_t previous) {
        const std::size_t current = attempts_at(pos);
        // If the inner rules left exactly one attempt here, that more specific one stays: a call
        // that fails on its name is reported as a variable. With several, they are dropped in
        // favour of the outer rule, so a missing argument in `f(1,)` reads as "statement" and not
        // as four attempts at its parts.
        if (current > previous && current - previous == 1) return;
        if (pos == attempt_pos_) attempts_.resize(std::min(attempts_index, attempts_.size()));
        // A failure farther on makes everything recorded earlier irrelevant. A failure before
        // `attempt_pos_` passes all three tests without effect.
        if (pos > attempt_pos_) {
            attempts_.clear();
            attempt_pos_ = pos;
        }
        if (pos == attempt_pos_) attempts_.push_back(r);
    }

    // Undoes a partial match. `count` was taken earlier from the same list, so the resize only
    // drops nodes.
    void restore(std::size_t pos, Nodes& nodes, std::size_t count) {
        pos_ = pos;
        nodes.resize(count);
    }

    bool literal(std::string_view s) {
        // `pos_` never passes the end of the text, which `substr` needs in order not to throw.
        if (text_.substr(pos_).starts_with(s)) {
            pos_ += s.size();
            return true;
        }
        return false;
    }
    [[nodiscard]] bool peek_in(char lo, char hi) const noexcept {
        return pos_ < text_.size() && text_[pos_] >= lo && text_[pos_] <= hi;
    }
    [[nodiscard]] bool peek_is(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }
    [[nodiscard]] bool peek_letter() const noexcept { return peek_in('a', 'z') || peek_in('A', 'Z'); }

    std::string_view text_;
    std::size_t pos_ = 0;
    // The farthest start of a failed rule so far; `attempts_` holds only rules that failed at
    // exactly this position.
    std::size_t attempt_pos_ = 0;
    std::vector<Rule> attempts_;
    std::size_t depth_ = 0;
    // Never cleared, so backtracking cannot hide that the limit was reached.
    bool too_deep_ = false;
};

// ---- operator-precedence parse ----

// A parsed operand with the depth of its tree.
struct Tree {
    Expr expr;
    // A leaf counts as 1. Carrying the depth along spares a walk over the tree each time a node is
    // built on top of it.
    std::size_t depth = 1;
};

using TreeResult = support::Result<Tree>;

// Frames of the precedence parse: a parenthesised level takes up to three (the operator's right
// side or prefix operand, the statement, the operand inside), so equivalent texts with and
// without parentheses stay within the same tree depth limit.
constexpr std::size_t max_recursion = 4 * max_nesting;

std::string unexpected_token(std::string_view what) { return fmt::format("internal error: unexpected token: {}", what); }

class Pratt {
public:
    // The flag belongs to the caller, who reads it after the parse to tell the nesting limit from
    // other errors.
    Pratt(std::span<const OperatorLevel> table, bool& too_deep) : table_(table), too_deep_(too_deep) {}

    TreeResult parse_statement(std::span<const ParseNode> children, std::size_t nesting) {
        if (nesting > max_recursion) {
            too_deep_ = true;
            return support::fail(nesting_limit_message);
        }
        std::size_t next = 0;
        // Each statement has its own child list and starts at power 0, below that of every
        // operator, so the loop in `parse` runs through the whole list.
        return parse(children, next, 0, nesting);
    }

private:
    struct Binding {
        unsigned power;
        OperatorLevel::Role role;
    };

    // The prefix test lets one rule stand in the table both as a prefix and as an infix operator.
    [[nodiscard]] std::optional<Binding> binding(Rule rule, bool want_prefix) const {
        for (std::size_t i = 0; i < table_.size(); ++i) {
            const OperatorLevel& level = table_[i];
            if (level.rule != rule) continue;
            if ((level.role == OperatorLevel::prefix) != want_prefix) continue;
            // Powers are 10 apart, so one can be subtracted without reaching the next level. The
            // language's table gives 20 for addition, 30 for multiplication, 40 for prefix and 50
            // for power.
            return Binding{static_cast<unsigned>(10 * (i + 2)), level.role};
        }
        return std::nullopt;
    }

    // Reads one operand, then takes in operators as long as they bind more tightly than
    // `min_power`. `next` is shared with the recursive calls, so each continues where the last one
    // stopped. In `1+2*3` the right side of the plus is parsed with 20, and the star's 30 exceeds
    // it, so `2*3` is grouped first.
    TreeResult parse(std::span<const ParseNode> children, std::size_t& next, unsigned min_power,
                     std::size_t nesting) {
        if (nesting > max_recursion || too_deep_) {
            too_deep_ = true;
            return support::fail(nesting_limit_message);
        }
        if (next >= children.size()) return support::fail(unexpected_token("end of statement"));
        const ParseNode& first = children[next++];
        TreeResult left;
        if (auto prefix = binding(first.rule, true)) {
            // With 40 - 1 = 39 only a power (50) is drawn into the operand: `-a^b` negates the
            // whole power, while `-a*b` negates just `a`.
            TreeResult operand = parse(children, next, prefix->power - 1, nesting + 1);
            left = from_prefix(first, std::move(operand));
        } else {
            left = from_primary(first, nesting);
        }
        while (next < children.size()) {
            const ParseNode& op = children[next];
            auto infix = binding(op.rule, false);
            if (!infix) {
                ++next;
                return support::fail(unexpected_token(rule_name(op.rule)));
            }
            if (min_power >= infix->power) break;
            ++next;
            // One less for a right-associative operator lets an equal one continue on the right:
            // in `a^b^c` 50 exceeds 49, giving `a^(b^c)`. In `a-b-c` the second minus has 20
            // against 20, so the inner parse stops and the grouping goes left.
            const unsigned right_power =
                infix->role == OperatorLevel::infix_right ? infix->power - 1 : infix->power;
            TreeResult right = parse(children, next, right_power, nesting + 1);
            // Errors are not tested in the loop; `from_infix` passes on the left one first, then
            // the right one.
            left = from_infix(std::move(left), op, std::move(right));
        }
        return left;
    }

    TreeResult from_primary(const ParseNode& node, std::size_t nesting) {
        switch (node.rule) {
        case Rule::statement:
            // Because `expr` makes no node, a parenthesised operand appears directly as a
            // statement and is parsed as a list of its own.
            return parse_statement(node.children, nesting + 1);
        case Rule::number:
            return Tree{Expr::number(std::string(node.text)), 1};
        case Rule::variable:
            return Tree{Expr::variable(std::string(node.text)), 1};
        case Rule::function: {
            // These checks restate the shape that `Matcher::function` builds, since the children
            // may also come from another caller of `pratt_parse_expr`.
            if (node.children.empty()) support::fatal("function name");
            if (node.children.front().rule != Rule::variable) support::fatal("assertion failed: name is a variable");
            Expr::Call call{std::string(node.children.front().text), {}};
            std::size_t depth = 1;
            for (std::size_t i = 1; i < node.children.size(); ++i) {
                const ParseNode& argument = node.children[i];
                if (argument.rule != Rule::statement) support::fatal("assertion failed: argument is a statement");
                TreeResult parsed = parse_statement(argument.children, nesting + 1);
                if (!parsed) return parsed;
                // The call is one level above its deepest argument: `f()` has depth 1, `f(x)` has
                // 2 and `f(1+2)` has 3.
                depth = std::max(depth, parsed->depth + 1);
                call.arguments.push_back(std::move(parsed->expr));
            }
            return checked(Tree{Expr{std::move(call)}, depth});
        }
        default:
            return support::fail(unexpected_token(rule_name(node.rule)));
        }
    }

    TreeResult from_prefix(const ParseNode& op, TreeResult operand) {
        if (!operand) return operand;
        if (op.text == "+") return operand;
        if (op.text == "-") {
            if (auto* number = std::get_if<Expr::Number>(&operand->expr.node)) {
                // The sign is folded into a literal, so `-2` needs no node in the graph. A number
                // that is already negative is left alone: `-(-2)` becomes a negation of the
                // literal `-2`, not the text `--2`.
                if (!number->text.empty() && number->text.front() != '-') {
                    number->text.insert(number->text.begin(), '-');
                    return operand;
                }
            }
            std::vector<Expr> operands;
            operands.push_back(std::move(operand->expr));
            return checked(Tree{Expr::arith(ArithOp::Neg, std::move(operands)), operand->depth + 1});
        }
        return support::fail(unexpected_token(op.text));
    }

    TreeResult from_infix(TreeResult left, const ParseNode& op, TreeResult right) {
        if (!left) return left;
        if (!right) return right;
        std::optional<ArithOp::Kind> kind;
        // Chains of one operator are kept in a single node, so `1+2+3` is one addition with three
        // operands. Remainder and power always stay binary.
        bool flattens = true;
        if (op.text == "+") kind = ArithOp::Add;
        else if (op.text == "-") kind = ArithOp::Sub;
        else if (op.text == "*") kind = ArithOp::Mul;
        else if (op.text == "/") kind = ArithOp::Div;
        else if (op.text == "%") kind = ArithOp::Rem, flattens = false;
        else if (op.text == "^" || op.text == "**") kind = ArithOp::Pow, flattens = false;
        if (!kind) return support::fail(unexpected_token(op.text));
        if (flattens) {
            // Only the left side is merged. Parentheses leave no trace in the tree, so `(a-b)-c`
            // merges as `a-b-c` does, while `a-(b-c)` keeps its inner node, which preserves the
            // meaning.
            if (auto* existing = std::get_if<ArithOp>(&left->expr.node); existing != nullptr && existing->kind == *kind) {
                existing->operands.push_back(std::move(right->expr));
                // The existing node already counts itself, so only the new operand can deepen it.
                // Adding `3*4` (depth 2) to `1+2` (depth 2) gives 3, and a long sum of plain
                // numbers stays at 2.
                left->depth = std::max(left->depth, right->depth + 1);
                return checked(std::move(*left));
            }
        }
        const std::size_t depth = std::max(left->depth, right->depth) + 1;
        std::vector<Expr> operands;
        operands.reserve(2);
        operands.push_back(std::move(left->expr));
        operands.push_back(std::move(right->expr));
        return checked(Tree{Expr::arith(*kind, std::move(operands)), depth});
    }

    // Calls, negations and infix operations pass through here as they are built, which bounds the
    // finished tree and not just the recursion.
    TreeResult checked(Tree tree) {
        if (tree.depth > max_nesting) {
            too_deep_ = true;
            return support::fail(nesting_limit_message);
        }
        return tree;
    }

    std::span<const OperatorLevel> table_;
    bool& too_deep_;
};

// The order sets the binding powers, so moving a row changes how expressions group.
constexpr std::array<OperatorLevel, 4> language_table = {{
    {Rule::infix_add, OperatorLevel::infix_left},
    {Rule::infix_mul, OperatorLevel::infix_left},
    {Rule::prefix, OperatorLevel::prefix},
    {Rule::infix_pow, OperatorLevel::infix_right},
}};

}  // namespace

std::string SyntaxError::message() const {
    if (too_deep) return nesting_limit_message;
    if (expected.empty()) return "unknown parsing error";
    std::string out = "expected ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) {
            // Two names are joined by "or" alone; with three or more, the last one gets a comma
            // before its "or".
            if (expected.size() == 2) out += " or ";
            else if (i + 1 == expected.size()) out += ", or ";
            else out += ", ";
        }
        out += rule_name(expected[i]);
    }
    return out;
}

std::string SyntaxError::report(std::string_view text) const {
    // Clamping covers an error at the very end of the text. Going back to the previous line break
    // then finds the start of the line, so `line_start` never exceeds the clamped position and the
    // subtraction below cannot wrap.
    std::size_t line_start = std::min(position, text.size());
    while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line_text = text.substr(line_start, line_end - line_start);
    if (line_text.ends_with('\r')) line_text.remove_suffix(1);
    // The line is shown escaped and cut; the caret stands under the column as shown, or just
    // past the end when the column lies beyond the cut.
    const auto characters = [](std::string_view s) {
        return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
    };
    const std::string shown = support::text::echo(line_text);
    // The position may lie on the carriage return cut off above, so the count is held to what
    // remains of the line.
    const std::size_t before_bytes = std::min(std::min(position, text.size()) - line_start, line_text.size());
    // The part before the error is escaped in the same way but without a limit, because an escape
    // can be wider than the character it replaces and the caret has to move with it.
    const std::size_t before = characters(
        support::text::echo(line_text.substr(0, before_bytes), {.limit = support::text::EchoForm::unlimited}));
    return fmt::format("{} at line {}, column {}\n | {}\n | {}^", message(), line, column, shown,
                       std::string(std::min(before, characters(shown)), ' '));
}

// Rules other than `program` may match just the beginning of the text, and the silent ones return
// only the nodes of their parts.
std::expected<std::vector<ParseNode>, SyntaxError> ExprParser::parse(Rule rule, std::string_view text) {
    Matcher m(text);
    std::vector<ParseNode> out;
    bool ok = false;
    switch (rule) {
    case Rule::EOI: ok = m.eoi(out); break;
    case Rule::WHITESPACE: ok = m.whitespace_rule(); break;
    case Rule::program: ok = m.program(out); break;
    case Rule::statement: ok = m.statement(out); break;
    case Rule::expr: ok = m.expr(out); break;
    case Rule::prefix: ok = m.prefix(out); break;
    case Rule::infix: ok = m.infix(out); break;
    case Rule::infix_add: ok = m.infix_add(out); break;
    case Rule::infix_mul: ok = m.infix_mul(out); break;
    case Rule::infix_pow: ok = m.infix_pow(out); break;
    case Rule::number: ok = m.number(out); break;
    case Rule::variable: ok = m.variable(out); break;
    case Rule::function: ok = m.function(out); break;
    }
    if (!ok || m.too_deep()) return std::unexpected(m.error());
    return out;
}

std::span<const OperatorLevel> expr_operator_table() noexcept { return language_table; }

support::Result<Expr> pratt_parse_expr(std::span<const ParseNode> children, std::span<const OperatorLevel> table) {
    bool too_deep = false;
    Pratt pratt(table, too_deep);
    TreeResult result = pratt.parse_statement(children, 1);
    // Tested before the result, so the nesting message wins over any other error met on the way.
    if (too_deep) return support::fail(nesting_limit_message);
    if (!result) return support::fail(std::move(result.error()));
    return std::move(result->expr);
}

support::Result<Expr> parse_expr(std::span<const ParseNode> children) {
    return pratt_parse_expr(children, language_table);
}

// The parse tree points into `text`, but names and numbers are copied into strings when the `Expr`
// is built.
support::Result<Expr> parse_expression(std::string_view text) {
    auto nodes = ExprParser::parse(Rule::program, text);
    if (!nodes) return support::fail(nodes.error().report(text));
    if (nodes->empty() || nodes->front().rule != Rule::statement) {
        return support::fail("internal error: expected statement");
    }
    // Only the statement's children are needed; the EOI node behind it merely proves that the
    // whole text was read.
    return parse_expr(nodes->front().children);
}

}  // namespace exec_graph_toolbox::expr
