// repo_pages.h: pages of GitHub's repository list as GitHub writes them, for the scripted GitHub of the
// tests and the bench.
#pragma once
#include <string>

namespace velmoran::connectors_test {

// `count` repositories as GitHub lists them, each with the keys and size of a real element (about
// 1.5 kB), named "octo/repo-{first + i}".
inline std::string repos_page(int first, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        const std::string name = "repo-" + std::to_string(first + i);
        if (i) out += ',';
        out += R"({"id":)" + std::to_string(100000 + first + i) + R"(,"node_id":"R_kgDOH)" +
               std::to_string(first + i) + R"(","name":")" + name + R"(","full_name":"octo/)" + name +
               R"(","private":false,"owner":{"login":"octo","id":583231,"type":"User","site_admin":false,)"
               R"("html_url":"https://github.test/octo"},"html_url":"https://github.test/octo/)" +
               name +
               R"(","description":"A repository used by the tests, with a description of ordinary length.",)"
               R"("fork":false,"url":"https://api.github.test/repos/octo/)" +
               name +
               R"(","created_at":"2023-01-02T03:04:05Z","updated_at":"2024-05-06T07:08:09Z",)"
               R"("pushed_at":"2024-05-06T07:08:09Z","git_url":"git://github.test/octo/)" +
               name + R"(.git","clone_url":"https://github.test/octo/)" + name +
               R"(.git","size":1234,"stargazers_count":7,"watchers_count":7,"language":"C++",)"
               R"("has_issues":true,"has_projects":true,"has_wiki":false,"forks_count":1,"archived":false,)"
               R"("disabled":false,"open_issues_count":3,"license":{"key":"mit","name":"MIT License",)"
               R"("spdx_id":"MIT"},"topics":["tools","tests"],"visibility":"public","default_branch":"main",)"
               R"("permissions":{"admin":true,"maintain":true,"push":true,"triage":true,"pull":true}})";
    }
    return out + "]";
}

}  // namespace velmoran::connectors_test
