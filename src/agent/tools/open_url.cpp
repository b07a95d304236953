// open_url: a checked web address handed to the desktop's default handler.
#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/http_request.hpp"
#include "agent/tools/plan.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

class OpenUrlTool final : public Tool {
 public:
  std::string name() const override { return "open_url"; }

  ToolDefinition definition() const override {
    return {
        name(),
        "Open a URL in the system's default browser. Only HTTPS URLs are allowed (HTTP permitted for localhost "
        "only). Private/internal IPs are blocked for security.",
        json{{"type", "object"},
             {"required", {"url"}},
             {"properties",
              {{"url", {{"type", "string"}, {"description", "URL to open in the default browser (HTTPS only)"}}}}}}};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    if (!arguments.is_object() || !arguments.contains("url") || !arguments["url"].is_string())
      co_return err("Missing required parameter: url");
    const std::string url = arguments["url"];
    auto checked = validate_agent_url(url);
    if (!checked) co_return err(checked.error());
    if (!context || !context->app.valid()) co_return err("Failed to open URL: no desktop shell");
    if (auto opened = context->app.shell().open_external(*checked); !opened)
      co_return err("Failed to open URL: " + opened.error());
    ToolResult result;
    result.title = "open_url: " + truncate_str(url, 60);
    result.output = "Opened in browser: " + url;
    result.preview = "Opened: " + truncate_str(url, 50);
    co_return result;
  }
};

}  // namespace

std::shared_ptr<const Tool> make_open_url_tool() { return std::make_shared<const OpenUrlTool>(); }

}  // namespace dovize::agent
