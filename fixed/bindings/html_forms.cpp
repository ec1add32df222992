// The fenced JSON block, the self-drawing notebook fragment and the
// standalone preview page with its temporary file.
#include "html_forms.hpp"

#include <chrono>
#include <cstdio>

#include "../../core/src/common/siphash.hpp"
#include "../../python/src/arguments.hpp"
#include "../../python/src/guard.hpp"

namespace orvanta::py {
namespace {

// Turns a visual into text for three outlets: a fenced JSON block, a script fragment that draws
// itself in a notebook, and a whole HTML page. Fragment and page share one path: script_json
// supplies the data, and option_script supplies browser code that picks the chart options from
// that data at run time. They differ in how the chart library arrives, on demand in the fragment
// and through a head tag in the page. open_preview writes the page to a temporary file, closes it,
// and only then gives its address to the browser.
const char kEchartsUrl[] = "https://cdn.jsdelivr.net/npm/echarts@5.4.3/dist/echarts.min.js";
// Pins the downloaded script to the published 5.4.3 build.
const char kEchartsIntegrity[] = "sha384-BQKzmHvQLMCAnL3UtDBA1Al5tFjsCz1wrMlIUA1wkzo14DYkRWjywW+p9pCj0cwd";

// The JSON with every "<" escaped, so that no label can end the script.
std::string script_json(const VisualSpec& spec) {
    const std::string json = to_json(spec);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out.push_back(c);
    }
    return out;
}

// Indents each line of a block of script by `pad`.
std::string indented(const char* block, const std::string& pad) {
    // The pad is added only when a character other than a newline starts a line. With a pad of two
    // spaces, "a\n\nb\n" gives "  a\n\n  b\n": blank lines and the end of the block get no stray
    // spaces.
    std::string out;
    bool line_start = true;
    for (const char* c = block; *c; ++c) {
        if (line_start && *c != '\n') out += pad;
        out.push_back(*c);
        line_start = *c == '\n';
    }
    return out;
}

const char kColourByRole[] =
    "itemStyle: { color: n.role === 'treatment' ? '#ff7043' : (n.role === 'outcome' ? '#66bb6a' : '#4fc3f7') }\n";

// Node names may repeat, be empty or equal "Treatment" or "Outcome", and the
// chart refuses two nodes with one key: nodes are keyed by position, names
// stay their labels, and each link is pointed at positions. A link leaves the
// first node bearing its source name, not before the previous link's, that is
// not its target, not an outcome (arrows end there) and has no such link yet;
// links arrive grouped by source in node order, so this finds the node meant.
const char kGraphKeys[] =
    "    const nodes = rawData.data.nodes;\n"
    "    const byId = new Map();\n"
    "    nodes.forEach((n, i) => { if (!byId.has(n.id)) byId.set(n.id, []); byId.get(n.id).push(i); });\n"
    "    const next = new Map();\n"
    "    const made = new Set();\n"
    "    const links = [];\n"
    "    for (const l of rawData.data.links) {\n"
    "        const sources = byId.get(l.source), targets = byId.get(l.target);\n"
    "        if (!sources || !targets) continue;\n"
    "        const target = targets[0];\n"
    "        let k = next.get(l.source) || 0;\n"
    "        while (k < sources.length && (sources[k] === target || nodes[sources[k]].role === 'outcome' ||\n"
    "                                      made.has(sources[k] + '>' + target))) ++k;\n"
    "        const source = k < sources.length ? sources[k] : sources[0];\n"
    "        if (k < sources.length) next.set(l.source, k);\n"
    "        made.add(source + '>' + target);\n"
    "        links.push(Object.assign({}, l, { source: String(source), target: String(target) }));\n"
    "    }\n";

// The option choice shared in shape by fragment and page; the differences
// (titles, sizes, forces) are passed in.
std::string option_script(const std::string& graph_title, const char* symbol, const char* label, const char* force,
                          const std::string& bar_title) {
    // The script built here assigns to option and reads rawData, so the caller must declare both
    // before it. A visual_type outside the three branches leaves option as the caller set it.
    // graph_title and bar_title are whole lines with their own indentation, comma and newline, or
    // empty.
    std::string s;
    s += "if (rawData.visual_type === 'causal_graph') {\n";
    // Must come before the option literal, which uses its links. Example: nodes 0 and 1 both have
    // id A, node 2 is the outcome O, and two links run from A to O. The first gets source 0 and
    // records "0>2"; the second finds that pair taken, moves on to 1 and records "1>2".
    s += kGraphKeys;
    s += "    option = {\n";
    s += graph_title;
    s += "        tooltip: {},\n";
    s += "        series: [{\n";
    s += "            type: 'graph',\n";
    s += "            layout: 'force',\n";
    s += std::string("            symbolSize: ") + symbol + ",\n";
    s += "            roam: true,\n";
    s += std::string("            label: ") + label + ",\n";
    s += "            edgeSymbol: ['none', 'arrow'],\n";
    // The id is the position as a string, the form kGraphKeys gives to source and target. Change
    // both together, or the links no longer find their nodes.
    s += "            data: rawData.data.nodes.map((n, i) => ({\n";
    s += "                id: String(i),\n";
    s += "                name: n.label,\n";
    s += std::string("                ") + kColourByRole;
    s += "            })),\n";
    s += "            links: links,\n";
    s += std::string("            force: ") + force + "\n";
    s += "        }]\n";
    s += "    };\n";
    s += "} else if (rawData.visual_type === 'effect_dist') {\n";
    s += "    option = {\n";
    s += bar_title;
    s += "        xAxis: { type: 'category', data: rawData.data.bins, name: rawData.data.x_label },\n";
    s += "        yAxis: { type: 'value', name: rawData.data.y_label },\n";
    s += "        series: [{ type: 'bar', data: rawData.data.counts, itemStyle: { color: '#4fc3f7' } }]\n";
    s += "    };\n";
    s += "} else if (rawData.visual_type === 'feature_importance') {\n";
    s += "    option = {\n";
    s += bar_title;
    s += "        yAxis: { type: 'category', data: rawData.data.labels },\n";
    s += "        xAxis: { type: 'value' },\n";
    s += "        series: [{ type: 'bar', data: rawData.data.values, itemStyle: { color: '#81c784' } }]\n";
    s += "    };\n";
    s += "}\n";
    return s;
}

// The browser reads the title from rawData, so quotes in it need no escaping beyond that of the
// JSON.
const char kSpecTitle[] = "        title: { text: rawData.title, left: 'center', textStyle: { color: '#4fc3f7' } },\n";

// For a dotted name this returns the submodule itself, not its top package; open_preview relies on
// that for os.path and urllib.parse.
Ref import(const char* name) { return checked(PyImport_ImportModule(name)); }

Ref call_method(PyObject* obj, const char* name, PyObject* arg) {
    Ref fn = checked(PyObject_GetAttrString(obj, name));
    return checked(arg ? PyObject_CallFunctionObjArgs(fn.get(), arg, nullptr) : PyObject_CallObject(fn.get(), nullptr));
}

}  // namespace

void write_stdout(const std::string& s) {
    // This is the C stream, not Python's sys.stdout, so replacing sys.stdout does not capture the
    // text. The flush is checked too, since a buffered write may fail only there.
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
        ORV_FAULT("writing to standard output failed");
}

std::string fenced_block(const VisualSpec& spec) { return "```json:causal-plot\n" + to_json(spec) + "\n```"; }

std::string fragment_id() {
    // 100-ns ticks since 1601-01-01 UTC, hashed so that ids look random.
    constexpr int64_t kEpochOffset = 116444736000000000;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kEpochOffset;
    unsigned char bytes[8];
    // Lowest byte first by shifting, so the hashed bytes do not depend on the machine's byte
    // order: a tick count of 0x0102 gives 02, 01, then six zeros.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(ticks) >> (8 * i));
    const uint64_t h = siphash13(0, 0, bytes, 8);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h));
    return std::string("causal-plot-") + hex;
}

std::string notebook_fragment(const VisualSpec& spec) {
    // Computed once and used for both the div and the script that looks it up; a second call could
    // give another id.
    const std::string id = fragment_id();
    std::string s = "\n";
    s += "<div id=\"" + id +
         "\" style=\"width: 100%; height: 500px; min-height: 400px; background: #1a1a2e; "
         "border-radius: 8px; padding: 10px;\"></div>\n";
    s += "<script>\n";
    s += "(function() {\n";
    s += "    const render = () => {\n";
    s += "        const chartDom = document.getElementById('" + id + "');\n";
    s += "        if (!chartDom) return;\n";
    s += "        // Ensure ECharts is loaded\n";
    s += "        if (typeof echarts === 'undefined') {\n";
    // The flag sits on window, shared by the fragments of a page: the first adds the script tag,
    // later ones only wait for echarts-ready. That event runs each waiting render again, which
    // then finds echarts defined and draws.
    s += "            if (!window._echartsLoading) {\n";
    s += "                window._echartsLoading = true;\n";
    s += "                const script = document.createElement('script');\n";
    s += std::string("                script.src = '") + kEchartsUrl + "';\n";
    s += std::string("                script.integrity = '") + kEchartsIntegrity + "';\n";
    // A browser can check the integrity of a script from another origin only if it is fetched with
    // CORS; without this line the script would be refused.
    s += "                script.crossOrigin = 'anonymous';\n";
    s += "                script.onload = () => {\n";
    s += "                    window._echartsLoaded = true;\n";
    s += "                    document.dispatchEvent(new Event('echarts-ready'));\n";
    s += "                };\n";
    s += "                document.head.appendChild(script);\n";
    s += "            }\n";
    s += "            document.addEventListener('echarts-ready', render);\n";
    s += "            return;\n";
    s += "        }\n";
    s += "        const rawData = " + script_json(spec) + ";\n";
    s += "        const chart = echarts.init(chartDom, 'dark');\n";
    s += "        let option = {};\n";
    s += indented(option_script(kSpecTitle, "40", "{ show: true, fontSize: 10 }", "{ repulsion: 300, edgeLength: 100 }",
                                kSpecTitle)
                      .c_str(),
                  "        ");
    s += "        chart.setOption(option);\n";
    s += "        // Handle Resize\n";
    s += "        window.addEventListener('resize', () => chart.resize());\n";
    s += "    };\n";
    s += "    render();\n";
    s += "})();\n";
    s += "</script>\n";
    return s;
}

std::string preview_page(const VisualSpec& spec) {
    std::string s = "\n";
    s += "<!DOCTYPE html>\n<html>\n<head>\n";
    s += "    <meta charset=\"UTF-8\">\n";
    s += "    <title>Orvanta Preview: " + spec.title + "</title>\n";
    // A plain script tag in the head runs before the body is parsed, so the inline script below
    // can use echarts at once and needs no loading event.
    s += std::string("    <script src=\"") + kEchartsUrl + "\" integrity=\"" + kEchartsIntegrity +
         "\" crossorigin=\"anonymous\"></script>\n";
    s += "    <style>\n";
    s += "        body { font-family: sans-serif; background: #1a1a2e; color: #fff; margin: 0; padding: 20px; }\n";
    s += "        #chart { width: 100%; height: 600px; }\n";
    s += "        h1 { color: #4fc3f7; text-align: center; }\n";
    s += "    </style>\n";
    s += "</head>\n<body>\n";
    s += "    <h1>Orvanta: " + spec.title + "</h1>\n";
    s += "    <div id=\"chart\"></div>\n";
    s += "    <script>\n";
    s += "        const rawData = " + script_json(spec) + ";\n";
    s += "        const chart = echarts.init(document.getElementById('chart'), 'dark');\n";
    s += "        let option = {};\n";
    s += indented(option_script("        title: { text: 'Causal structure', left: 'center' },\n", "50",
                                "{ show: true }", "{ repulsion: 1000 }", "")
                      .c_str(),
                  "        ");
    s += "        chart.setOption(option);\n";
    s += "    </script>\n";
    s += "</body>\n</html>\n";
    return s;
}

void open_preview(const VisualSpec& spec) {
    // Built first, so that a failure here leaves no temporary file behind.
    const std::string page = preview_page(spec);

    Ref tempfile = import("tempfile");
    Ref os = import("os");
    Ref suffix = to_str(".html");
    // mkstemp creates the file and returns an open descriptor and the path. The file is not
    // deleted here, because the browser may read it after this function has returned.
    Ref pair = call_method(tempfile.get(), "mkstemp", suffix.get());
    // The file is written through its path: the descriptor is closed before
    // anything else can fail (a path that is not valid UTF-8, say).
    Ref fd = checked(PySequence_GetItem(pair.get(), 0));
    call_method(os.get(), "close", fd.get());
    Ref path_obj = checked(PySequence_GetItem(pair.get(), 1));
    const std::string path = to_text(path_obj.get());

    Ref builtins = import("builtins");
    Ref open_fn = checked(PyObject_GetAttrString(builtins.get(), "open"));
    Ref open_args = checked(Py_BuildValue("(Os)", path_obj.get(), "w"));
    // Matches the charset the page declares, whatever the default encoding of the system is.
    Ref open_kwargs = checked(Py_BuildValue("{s:s}", "encoding", "utf-8"));
    Ref file = checked(PyObject_Call(open_fn.get(), open_args.get(), open_kwargs.get()));
    call_method(file.get(), "write", to_str(page).get());
    // Closing flushes Python's buffer; before that the browser could find an empty or partial
    // page.
    call_method(file.get(), "close", nullptr);

    Ref webbrowser = import("webbrowser");
    Ref os_path = import("os.path");
    Ref absolute = call_method(os_path.get(), "abspath", path_obj.get());
    const std::string abs_path = to_text(absolute.get());
    // A path holding a space, '#' or '%' must still name the same file.
    Ref parse = import("urllib.parse");
    // quote leaves "/" alone and escapes the rest as needed: "/tmp/a b.html" becomes
    // "/tmp/a%20b.html".
    Ref quoted = call_method(parse.get(), "quote", to_str(abs_path).get());
    Ref url = to_str("file://" + to_text(quoted.get()));
    call_method(webbrowser.get(), "open", url.get());

    write_stdout("\n[Preview] Opening visualization in browser: " + path + "\n");
}

}  // namespace orvanta::py
