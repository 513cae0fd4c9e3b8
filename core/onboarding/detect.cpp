/*
 * Looks at fixed file names in a repository folder and turns what it finds into the text of a
 * kelvo.toml, with labels and notes for the user. suggest drives it: the environment files come
 * first, then Python, Rails, JavaScript, Go, Rust and Docker Compose, each adding to one shared
 * Found, which render finally writes out as TOML. The order of the scans matters, because the
 * first check or variable added under a key is kept, and because the JavaScript scan needs the
 * port the Python scan returns and the service names already taken. Commands hold $KELVO_...
 * variables as plain text; nothing here expands them.
 */
#include "core/onboarding/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.h"
#include "config/read_text_file.h"
#include "config/toml_line_string.h"

namespace kelvo::detect {

namespace fs = std::filesystem;

namespace {

// Begins with "#", so a TOML parser skips it as a comment; render writes it as the very first
// line.
constexpr std::string_view kSchemaLine = "#:schema https://kelvo.dev/schema/kelvo.json";

// One entry of [run]. A service in a subfolder carries the folder in cwd, while setup steps and
// checks have no such field and use a "cd folder && " prefix instead.
struct Service {
  std::string name;
  std::string cmd;
  std::optional<std::string> url;
  std::optional<std::string> cwd;
};

// A key with its command or value. Pairs sit in vectors rather than a map, so the file lists them
// in the order they were found.
struct KeyValue {
  std::string key;
  std::string value;
};

// What the scan collects, each list in insertion order.
struct Found {
  std::vector<std::string> labels;
  std::vector<std::string> notes;
  std::vector<std::string> setup;
  std::vector<std::string> copy;
  std::vector<Service> services;
  std::vector<KeyValue> env;
  std::vector<std::string> teardown;
  std::vector<KeyValue> checks;

  bool has_check(std::string_view key) const {
    return std::any_of(checks.begin(), checks.end(), [&](const KeyValue& c) { return c.key == key; });
  }
  // The first command for a key wins. With Django at the root and a "test" script in package.json,
  // "test" stays `manage.py test`, because Python is scanned earlier.
  void add_check(std::string key, std::string cmd) {
    if (!has_check(key)) checks.push_back({std::move(key), std::move(cmd)});
  }
  // Same rule as for checks: a later value for a key already present is dropped, so [env] never
  // repeats a key, which TOML would reject.
  void add_env(std::string key, std::string value) {
    if (std::none_of(env.begin(), env.end(), [&](const KeyValue& e) { return e.key == key; }))
      env.push_back({std::move(key), std::move(value)});
  }
  bool has_service(std::string_view name) const {
    return std::any_of(services.begin(), services.end(), [&](const Service& s) { return s.name == name; });
  }
};

// Present as a file or folder, links followed.
bool present(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The text of a file, or nothing when it cannot be read as UTF-8 text.
std::optional<std::string> text_of(const fs::path& p) {
  auto text = config::read_text_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The empty folder stands for the root itself and is handled apart, since `root / ""` would give a
// path with a trailing slash.
fs::path in(const fs::path& root, std::string_view folder) { return folder.empty() ? root : root / folder; }
// The folder goes into the shell text unquoted. That works because callers pass only the fixed
// folder names of the scans, none of which holds a space or a shell character.
std::string cd_prefix(std::string_view folder) {
  return folder.empty() ? std::string() : "cd " + std::string(folder) + " && ";
}
std::string label_suffix(std::string_view folder) {
  return folder.empty() ? std::string() : " in " + std::string(folder) + "/";
}

// A plain substring search with no parsing: "pytest-django" also counts as "pytest". Text that
// could not be read contains nothing.
bool contains(const std::optional<std::string>& text, std::string_view word) {
  return text && text->find(word) != std::string::npos;
}

// Steps 2 to 5: the Python folder, its package tool, Django or plain
// Python, and their checks. Gives the backend port Django sets.
std::optional<std::string> scan_python(const fs::path& root, const std::string& slug, Found& f) {
  std::optional<std::string> folder;
  bool django = false;
  // manage.py is looked for in all four folders before any other Python file counts, so a Django
  // project in backend/ wins over a pyproject.toml at the root. The empty name, the root, is tried
  // first.
  for (std::string_view d : {"", "backend", "api", "server"}) {
    if (present(in(root, d) / "manage.py")) {
      folder = std::string(d);
      django = true;
      break;
    }
  }
  if (!folder) {
    for (std::string_view d : {"", "backend", "api", "server"}) {
      if (present(in(root, d) / "pyproject.toml") || present(in(root, d) / "requirements.txt")) {
        folder = std::string(d);
        break;
      }
    }
  }
  if (!folder) return std::nullopt;

  const fs::path dir = in(root, *folder);
  const std::string cd = cd_prefix(*folder);
  // `run` is put directly in front of a program name, so it ends in a space or a slash, or is
  // empty: "uv run " gives "uv run python", ".venv/bin/" gives ".venv/bin/python". A lock file
  // decides before requirements.txt does.
  std::string tool, install, run;
  if (present(dir / "uv.lock")) {
    tool = "uv", install = "uv sync", run = "uv run ";
  } else if (present(dir / "poetry.lock")) {
    tool = "poetry", install = "poetry install", run = "poetry run ";
  } else if (present(dir / "requirements.txt")) {
    tool = "pip", install = "python3 -m venv .venv && .venv/bin/pip install -r requirements.txt", run = ".venv/bin/";
  } else {
    tool = "pip", install = "python3 -m pip install -e .", run = "";
  }
  const std::string python = run + "python";
  // The install step has to precede the migrate and loaddata steps added below, which run on the
  // packages it installs.
  f.setup.push_back(cd + install);

  const std::optional<std::string> pyproject = text_of(dir / "pyproject.toml");
  std::optional<std::string> backend_port;
  if (django) {
    f.labels.push_back("Django (" + tool + ")" + label_suffix(*folder));
    f.setup.push_back(cd + python + " manage.py migrate --noinput");
    if (is_folder(dir / "fixtures")) {
      f.setup.push_back(cd + python + " manage.py loaddata fixtures/*.json");
      f.notes.emplace_back("Seeds: loads fixtures/*.json into each session's database.");
    } else {
      f.notes.emplace_back(
          "No fixtures/ found: add a seed step (e.g. `manage.py loaddata` or a custom command) to [setup] for "
          "realistic data.");
    }
    // The port is written twice, in the command and in the URL, and returned once more as
    // backend_port; the three must name the same variable or the frontend would call the wrong
    // address.
    Service api{"api", python + " manage.py runserver 127.0.0.1:$KELVO_PORT_1", "http://localhost:$KELVO_PORT_1",
                std::nullopt};
    if (!folder->empty()) api.cwd = *folder;
    f.services.push_back(std::move(api));
    // The session variable at the end keeps databases apart: the folder "My Shop" gives
    // "my_shop_$KELVO_SESSION".
    f.add_env("DATABASE_NAME", slug + "_$KELVO_SESSION");
    f.notes.emplace_back(
        "Each session gets its own DATABASE_NAME; make settings.py read it (e.g. os.environ[\"DATABASE_NAME\"]) or "
        "switch to SQLite per worktree.");
    f.add_check("test", cd + python + " manage.py test");
    // Only the Django branch sets this. Plain Python adds no service, so there is no backend port
    // to hand to a frontend.
    backend_port = "$KELVO_PORT_1";
  } else {
    f.labels.push_back("Python (" + tool + ")");
    if (contains(pyproject, "fastapi")) {
      f.notes.emplace_back(
          "FastAPI detected: add a [run] api entry like `uvicorn app.main:app --port $KELVO_PORT_1` with your module "
          "path.");
    }
  }
  if (contains(pyproject, "pytest") || present(dir / "pytest.ini")) {
    // pytest replaces the Django test command. add_check would keep the older entry, so that one
    // is erased first and the new one appended.
    std::erase_if(f.checks, [](const KeyValue& c) { return c.key == "test"; });
    f.checks.push_back({"test", cd + run + "pytest"});
  }
  if (contains(pyproject, "ruff")) f.add_check("lint", cd + run + "ruff check .");
  return backend_port;
}

void scan_rails(const fs::path& root, const std::string& slug, Found& f) {
  // Rails is looked for at the root only; a missing Gemfile gives no text and so no match.
  if (!contains(text_of(root / "Gemfile"), "rails")) return;
  f.labels.emplace_back("Ruby on Rails");
  f.setup.emplace_back("bundle install");
  f.setup.emplace_back("bin/rails db:prepare");
  f.setup.emplace_back("bin/rails db:seed");
  // Taking the name "web" and $KELVO_PORT here makes next_web_service give the first JavaScript
  // server "frontend" and $KELVO_PORT_2.
  f.services.push_back({"web", "bin/rails server -p $KELVO_PORT", "http://localhost:$KELVO_PORT", std::nullopt});
  f.add_env("DATABASE_URL", "postgres://localhost/" + slug + "_$KELVO_SESSION");
  f.add_check("test", "bin/rails test");
}

// Tests for `v[member][key]` without throwing: a value that is not an object, a missing member or
// a member of another type all give false. The value under the key is not looked at.
bool has_key(const boost::json::value& v, std::string_view member, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return false;
  const auto* inner = obj->if_contains(member);
  return inner && inner->is_object() && inner->as_object().contains(key);
}

// The name and port of the next JavaScript dev server.
std::pair<std::string, std::string> next_web_service(const Found& f) {
  // The answer depends on the services already in `f`, so the caller must add the service before
  // asking again; otherwise two servers would share a name and a port.
  if (!f.has_service("web")) return {"web", "$KELVO_PORT"};
  if (!f.has_service("frontend")) return {"frontend", "$KELVO_PORT_2"};
  // Starts at 2 and adds 2 to the port number, which skips $KELVO_PORT_3: "frontend-2" gets
  // $KELVO_PORT_4 and "frontend-3" gets $KELVO_PORT_5.
  for (int n = 2;; ++n) {
    std::string name = "frontend-" + std::to_string(n);
    if (!f.has_service(name)) return {std::move(name), "$KELVO_PORT_" + std::to_string(n + 2)};
  }
}

void scan_javascript(const fs::path& root, const std::optional<std::string>& backend_port, Found& f) {
  // Unlike the Python scan this does not stop at the first hit: each folder with a readable
  // package.json adds its own label, and its own server if it has a dev script.
  for (std::string_view folder : {"", "frontend", "web", "client", "ui", "apps/web"}) {
    const fs::path dir = in(root, folder);
    const auto text = text_of(dir / "package.json");
    if (!text) continue;
    boost::system::error_code ec;
    const boost::json::value pkg = boost::json::parse(*text, ec);
    if (ec) continue;

    // In a workspace the lock file often sits at the root while the app is in a subfolder, so both
    // places count. The first match in the order pnpm, yarn, bun decides, and npm is the fallback.
    auto found = [&](std::string_view name) { return present(dir / name) || present(root / name); };
    std::string manager = "npm", install = "npm ci";
    if (found("pnpm-lock.yaml")) {
      manager = "pnpm", install = "pnpm install --frozen-lockfile";
    } else if (found("yarn.lock")) {
      manager = "yarn", install = "yarn install --frozen-lockfile";
    } else if (found("bun.lockb") || found("bun.lock")) {
      manager = "bun", install = "bun install";
    }
    auto depends = [&](std::string_view name) {
      return has_key(pkg, "dependencies", name) || has_key(pkg, "devDependencies", name);
    };
    // "{}" marks where the port variable goes. Empty port_args means the port is passed through
    // the PORT environment variable instead of an argument.
    std::string framework = "Node", port_args, api_var = "API_URL";
    // The first match decides, so a package that depends on both next and vite is treated as
    // Next.js.
    if (depends("next")) {
      framework = "Next.js", port_args = "-p {}", api_var = "NEXT_PUBLIC_API_URL";
    } else if (depends("vite")) {
      framework = "Vite", port_args = "--port {} --strictPort", api_var = "VITE_API_URL";
    } else if (depends("@angular/core")) {
      framework = "Angular", port_args = "--port {}";
    } else if (depends("react-scripts")) {
      framework = "Create React App";
    }
    f.labels.push_back(framework + " (" + manager + ")" + label_suffix(folder));

    const std::string cd = cd_prefix(folder);
    const bool installed = folder.empty() && std::any_of(f.setup.begin(), f.setup.end(), [&](const std::string& s) {
                             return s.find(install) != std::string::npos;
                           });
    if (!installed) f.setup.push_back(cd + install);

    auto script_command = [&](std::string_view script) {
      return manager == "npm" ? "npm run " + std::string(script) : manager + " " + std::string(script);
    };
    std::optional<std::string> script;
    // The first of these scripts that exists becomes the server. With none of them the package
    // still gets its label, install step and checks, but no [run] entry.
    for (std::string_view s : {"dev", "start", "serve"}) {
      if (has_key(pkg, "scripts", s)) {
        script = std::string(s);
        break;
      }
    }
    if (script) {
      auto [name, port] = next_web_service(f);
      std::string cmd;
      if (!port_args.empty()) {
        const auto at = port_args.find("{}");
        // For Vite under npm at the root this gives "npm run dev -- --port $KELVO_PORT
        // --strictPort"; without port_args the other branch gives "PORT=$KELVO_PORT npm run dev".
        cmd = run_command(manager, *script, port_args.substr(0, at) + port + port_args.substr(at + 2));
      } else {
        cmd = "PORT=" + port + " " + script_command(*script);
      }
      Service svc{std::move(name), std::move(cmd), "http://localhost:" + port, std::nullopt};
      if (!folder.empty()) svc.cwd = std::string(folder);
      f.services.push_back(std::move(svc));
    }
    if (backend_port) {
      // Two apps of the same framework share one variable, and add_env keeps a single entry for
      // it.
      f.add_env(api_var, "http://localhost:" + *backend_port);
      f.notes.push_back("The frontend reaches this session's backend through " + api_var +
                        "; use it in your API client.");
    }
    // The first folder with a given script supplies that check; later folders only fill in keys
    // that are still free.
    for (std::string_view check : {"test", "lint", "typecheck"}) {
      if (has_key(pkg, "scripts", check)) f.add_check(std::string(check), cd + script_command(check));
    }
  }
}

std::string toml_str(std::string_view text) { return config::toml_line_string(text); }

// Builds the file section by section and leaves out empty ones, except [project] and [setup],
// which are always written. Table order and key order within a table follow Found, so the same
// folder content gives the same text.
std::string render(const std::string& name, const Found& f) {
  std::string out;
  out += kSchemaLine;
  out += "\n# Generated by Kelvo from your repository. Review, then save.\n\n";
  out += "[project]\nname = " + toml_str(name) + "\n";
  if (f.setup.empty() && f.copy.empty()) {
    out += "\n[setup]\nscript = \"\"\n";
  } else {
    out += "\n[setup]\nscript = \"\"\"\nset -e\n";
    // A step that changes folder is wrapped in parentheses, so it runs in a subshell and the next
    // step starts at the root again: "(cd backend && uv sync)". Steps go into the multi-line
    // string unescaped, which holds as long as they are fixed text without backslashes or triple
    // quotes.
    for (const std::string& step : f.setup) out += step.starts_with("cd ") ? "(" + step + ")\n" : step + "\n";
    out += "\"\"\"\n";
    if (!f.copy.empty()) {
      // `copy` belongs to [setup], so it has to be written before the next table header.
      out += "copy = [";
      for (std::size_t i = 0; i < f.copy.size(); ++i) out += (i ? ", " : "") + toml_str(f.copy[i]);
      out += "]\n";
    }
  }
  if (!f.services.empty()) {
    out += "\n[run]\n";
    for (const Service& s : f.services) {
      // The name is written as a bare key; letters, digits and "-" are allowed there, which covers
      // "frontend-2".
      out += s.name + " = { cmd = " + toml_str(s.cmd);
      if (s.url) out += ", url = " + toml_str(*s.url);
      if (s.cwd) out += ", cwd = " + toml_str(*s.cwd);
      out += " }\n";
    }
  }
  if (!f.env.empty()) {
    out += "\n[env]\n";
    for (const KeyValue& e : f.env) out += e.key + " = " + toml_str(e.value) + "\n";
  }
  if (!f.teardown.empty()) {
    std::string joined;
    // Joined with "&&", so a failing command stops the ones after it.
    for (std::size_t i = 0; i < f.teardown.size(); ++i) joined += (i ? " && " : "") + f.teardown[i];
    out += "\n[teardown]\nscript = " + toml_str(joined) + "\n";
  }
  if (!f.checks.empty()) {
    out += "\n[checks]\n";
    for (const KeyValue& c : f.checks) out += c.key + " = " + toml_str(c.value) + "\n";
  }
  return out;
}

}  // namespace

std::string run_command(std::string_view manager, std::string_view script, std::string_view args) {
  // npm keeps options for itself unless they follow "--"; the other managers are given the
  // arguments directly.
  if (manager == "npm") return "npm run " + std::string(script) + " -- " + std::string(args);
  return std::string(manager) + " " + std::string(script) + " " + std::string(args);
}

std::string project_name(const fs::path& root) {
  std::string text = root.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // "/home/me/shop/" has lost its trailing slash by now and gives "shop". "/" keeps its single
  // character, so nothing follows the slash and the name becomes "app".
  const auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "app";
  return lossy_utf8(last);
}

std::string db_slug(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // next_char moves `pos` past a whole character, so "é" becomes one underscore although it
    // takes two bytes in UTF-8. "My Shop-2" gives "my_shop_2".
    const char32_t c = next_char(name, pos);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
  }
  return out;
}

types::ConfigSuggestion suggest(const fs::path& root) {
  Found f;
  const std::string name = project_name(root);
  const std::string slug = db_slug(name);

  // An existing .env is copied as it is; only without one does the setup script create it from the
  // example, and that step comes before every install step.
  if (present(root / ".env")) {
    f.copy.emplace_back(".env");
  } else if (present(root / ".env.example")) {
    f.setup.emplace_back("[ -f .env ] || cp .env.example .env");
  }
  if (present(root / ".env.local")) f.copy.emplace_back(".env.local");

  // Python runs before JavaScript because its port goes into the frontend's API variable. Rails
  // also runs before it, to claim the "web" service first.
  const std::optional<std::string> backend_port = scan_python(root, slug, f);
  scan_rails(root, slug, f);
  scan_javascript(root, backend_port, f);

  if (present(root / "go.mod")) {
    f.labels.emplace_back("Go");
    f.setup.emplace_back("go mod download");
    f.add_check("test", "go test ./...");
  }
  if (present(root / "Cargo.toml")) {
    f.labels.emplace_back("Rust");
    f.add_check("test", "cargo test");
    f.add_check("lint", "cargo clippy --all-targets");
  }
  for (std::string_view compose : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
    if (!present(root / compose)) continue;
    f.labels.push_back("Docker Compose (" + std::string(compose) + ")");
    // Uses the same `-p $KELVO_SESSION` as the note below asks for when starting, so that only
    // this session's containers and volumes are removed.
    f.teardown.emplace_back("docker compose -p $KELVO_SESSION down -v");
    f.notes.emplace_back(
        "Docker Compose: start services with `-p $KELVO_SESSION` so each session gets its own containers; map host "
        "ports to $KELVO_PORT_3.. to avoid clashes.");
    // One compose file is enough; going on would repeat the label, the teardown and the note.
    break;
  }
  // Tests the labels only after all scans. Environment files add no label, so a folder with
  // nothing but .env still gets this note.
  if (f.labels.empty()) f.notes.emplace_back("No known stack detected; this is a minimal starting point.");

  types::ConfigSuggestion out;
  out.toml = render(name, f);
  out.detected = std::move(f.labels);
  out.notes = std::move(f.notes);
  out.exists = present(root / "kelvo.toml");
  return out;
}

// Runs the whole suggestion, rendering included, and keeps only the labels, so the two functions
// cannot disagree.
std::vector<std::string> labels(const fs::path& root) { return suggest(root).detected; }

}  // namespace kelvo::detect
