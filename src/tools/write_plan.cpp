#include "tools/write_plan.h"

#include "platform/log/log.h"

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

// The closing marker differs from the opening one; the UI depends on the text as it is.
constexpr const char* PLAN_MADE =
    "<hide_in_user_ui> Plan made. Now you can start executing the plan, or handoff the task to the suitable agent "
    "who specializes in the steps of the plan.</hide_from_user>";

constexpr const char* DESCRIPTION =
    "\nWrite a plan to complete the current task in the order of execution, including the steps and the description "
    "of each step. \nThe plan should be friendly to showcase to the user.\n";

Json _steps_input_schema() {
    const Json step = {{"type", "object"},
                       {"title", "Step"},
                       {"properties",
                        {{"title", {{"type", "string"}, {"title", "Title"}}},
                         {"description",
                          {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}},
                           {"default", ""},
                           {"title", "Description"},
                           {"description", "Description of the step"}}}}},
                       {"required", {"title"}}};
    return {{"type", "object"},
            {"title", "StepsInput"},
            {"properties",
             {{"steps",
               {{"type", "array"},
                {"items", step},
                {"default", Json::array()},
                {"title", "Steps"},
                {"description", "The list of steps, in the order of execution"}}}}}};
}

boost::asio::awaitable<std::string> _body(Json args, Json, std::string) { co_return write_plan_tool(args.value("steps", Json::array())); }

}  // namespace

std::string write_plan_tool(const Json&) {
    log::info("write_plan_tool");
    return PLAN_MADE;
}

services::ToolFunctionPtr make_write_plan_tool() {
    auto f = std::make_shared<services::ToolFunction>();
    f->name = "write_plan";
    f->description = DESCRIPTION;
    f->input_schema = _steps_input_schema();
    f->body = &_body;
    return f;
}

}  // namespace vellorin::tools
