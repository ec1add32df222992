// Visual specifications, their generic JSON payload and the JSON text form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace orvanta::fixed {

// A generic JSON value. Object members are kept sorted by key in byte order.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;
    std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v;

    JsonValue() : v(nullptr) {}
    static JsonValue number(double d);  // non-finite values become null
    static JsonValue count(uint64_t n) { return make(n); }
    static JsonValue text(std::string s) { return make(std::move(s)); }
    static JsonValue array(Array a) { return make(std::move(a)); }
    static JsonValue object(Object o) { return make(std::move(o)); }

  private:
    template <class T>
    static JsonValue make(T x) {
        JsonValue j;
        j.v = std::move(x);
        return j;
    }
};

struct EffectDistData {
    std::string x_label;
    std::string y_label;
    std::vector<double> bins;
    std::vector<uint64_t> counts;
};

struct GraphNode {
    std::string id;
    std::string label;
    std::string role;
    double value = 0.0;
};

struct GraphLink {
    std::string source;
    std::string target;
    double weight = 0.0;
};

struct CausalGraphData {
    std::vector<GraphNode> nodes;
    std::vector<GraphLink> links;
};

struct FeatureImportanceData {
    std::vector<std::string> labels;
    std::vector<double> values;
};

struct VisualSpec {
    std::string visual_type;
    std::string title;
    JsonValue data;  // always an object
};

VisualSpec effect_dist_spec(std::string x_label, std::string y_label, std::vector<double> bins,
                            std::vector<uint64_t> counts);
VisualSpec causal_graph_spec(std::vector<GraphNode> nodes, std::vector<GraphLink> links);
VisualSpec feature_importance_spec(std::vector<std::string> labels, std::vector<double> values);

// Indented JSON text: visual_type, title, data; data's members key-sorted.
std::string to_json(const VisualSpec& spec);

// Writes a JSON string literal with the escapes used throughout.
void write_json_string(std::string& out, const std::string& s);

}  // namespace orvanta::fixed
