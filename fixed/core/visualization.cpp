// Visual spec builders and the JSON writer.
#include "visualization.hpp"

#include <cmath>

#include "../../core/src/common/number_format.hpp"

namespace orvanta::fixed {

// JSON has no literal for NaN or infinity, so those become the default value, which holds null.
JsonValue JsonValue::number(double d) {
    if (!std::isfinite(d)) return JsonValue();
    return make(d);
}

namespace {

// Each entry goes through number(), so a non-finite one leaves a null in its place and later
// entries keep their index.
JsonValue doubles(const std::vector<double>& v) {
    JsonValue::Array a;
    a.reserve(v.size());
    for (double d : v) a.push_back(JsonValue::number(d));
    return JsonValue::array(std::move(a));
}

JsonValue texts(std::vector<std::string> v) {
    JsonValue::Array a;
    a.reserve(v.size());
    for (auto& s : v) a.push_back(JsonValue::text(std::move(s)));
    return JsonValue::array(std::move(a));
}

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void write_value(std::string& out, const JsonValue& j, int level);

// Expects the caller to have written whatever precedes the opening bracket on its line. Items go
// one per line at level + 1 and the closing bracket returns to level: at level 1, items are
// indented four spaces and the bracket two. An empty range stays on one line as [] or {}.
template <class Range, class Fn>
void write_block(std::string& out, char open, char close, const Range& items, int level, Fn each) {
    if (items.empty()) {
        out.push_back(open);
        out.push_back(close);
        return;
    }
    out.push_back(open);
    out.push_back('\n');
    bool first = true;
    for (const auto& item : items) {
        // The separator is written before every item except the first, because JSON allows no
        // comma after the last one.
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        each(item);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back(close);
}

// Picks the overload matching the type held in the variant, and recurses through write_block for
// arrays and objects. The level is the depth of the line on which the value starts, not that of
// its contents.
void write_value(std::string& out, const JsonValue& j, int level) {
    struct Writer {
        std::string& out;
        int level;
        void operator()(std::nullptr_t) { out += "null"; }
        void operator()(bool b) { out += b ? "true" : "false"; }
        // Integers are printed directly instead of through double, so counts above 2^53 keep every
        // digit.
        void operator()(uint64_t n) { out += std::to_string(n); }
        void operator()(int64_t n) { out += std::to_string(n); }
        void operator()(double d) { out += json_double(d); }
        void operator()(const std::string& s) { write_json_string(out, s); }
        void operator()(const JsonValue::Array& a) {
            write_block(out, '[', ']', a, level, [&](const JsonValue& e) { write_value(out, e, level + 1); });
        }
        void operator()(const JsonValue::Object& o) {
            write_block(out, '{', '}', o, level, [&](const auto& member) {
                write_json_string(out, member.first);
                out += ": ";
                // The value begins on its key's line, which write_block indented to level + 1, so
                // a nested block must close at that same depth.
                write_value(out, member.second, level + 1);
            });
        }
    };
    std::visit(Writer{out, level}, j.v);
}

VisualSpec make_spec(const char* type, const char* title, JsonValue::Object data) {
    return VisualSpec{type, title, JsonValue::object(std::move(data))};
}

}  // namespace

// Writes the quotes as well as the escaped text. Bytes from 0x20 up, other than the quote and
// backslash, are copied unchanged, so UTF-8 sequences pass through intact.
void write_json_string(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Reading bytes as unsigned matters: with a signed char, bytes from 0x80 up would be negative
    // and pass the c < 0x20 test below.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// The order of members in the list below does not reach the output, since Object sorts them: bins,
// counts, x_label, y_label. The lengths of bins and counts are not compared here.
VisualSpec effect_dist_spec(std::string x_label, std::string y_label, std::vector<double> bins,
                            std::vector<uint64_t> counts) {
    JsonValue::Array c;
    c.reserve(counts.size());
    for (uint64_t n : counts) c.push_back(JsonValue::count(n));
    return make_spec("effect_dist", "Treatment Effect Distribution",
                     {{"x_label", JsonValue::text(std::move(x_label))},
                      {"y_label", JsonValue::text(std::move(y_label))},
                      {"bins", doubles(bins)},
                      {"counts", JsonValue::array(std::move(c))}});
}

VisualSpec causal_graph_spec(std::vector<GraphNode> nodes, std::vector<GraphLink> links) {
    JsonValue::Array ns, ls;
    ns.reserve(nodes.size());
    // The nodes were taken by value, so their strings can be moved out instead of copied. The same
    // holds for the links, whose source and target are written as given, without a check that such
    // a node id exists.
    for (auto& n : nodes)
        ns.push_back(JsonValue::object({{"id", JsonValue::text(std::move(n.id))},
                                        {"label", JsonValue::text(std::move(n.label))},
                                        {"role", JsonValue::text(std::move(n.role))},
                                        {"value", JsonValue::number(n.value)}}));
    ls.reserve(links.size());
    for (auto& l : links)
        ls.push_back(JsonValue::object({{"source", JsonValue::text(std::move(l.source))},
                                        {"target", JsonValue::text(std::move(l.target))},
                                        {"weight", JsonValue::number(l.weight)}}));
    return make_spec("causal_graph", "Causal Structure Graph",
                     {{"nodes", JsonValue::array(std::move(ns))}, {"links", JsonValue::array(std::move(ls))}});
}

// Labels and values become two parallel arrays matched by index, and their lengths are not
// compared here.
VisualSpec feature_importance_spec(std::vector<std::string> labels, std::vector<double> values) {
    return make_spec("feature_importance", "Feature Importance Analysis",
                     {{"labels", texts(std::move(labels))}, {"values", doubles(values)}});
}

// The outer object is written by hand because a JsonValue object would sort its keys and put data
// first. Data is passed level 1, the depth of its own key, so its closing brace lines up under
// that key. The text ends without a newline.
std::string to_json(const VisualSpec& spec) {
    std::string out = "{\n  \"visual_type\": ";
    write_json_string(out, spec.visual_type);
    out += ",\n  \"title\": ";
    write_json_string(out, spec.title);
    out += ",\n  \"data\": ";
    write_value(out, spec.data, 1);
    out += "\n}";
    return out;
}

}  // namespace orvanta::fixed
