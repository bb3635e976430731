#pragma once
// The group of generation G written by the kill runs of the grouped writes: the same three
// targets each time (two in sub-folders) and one of four project files, existing or not.
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace essai {

inline std::vector<std::pair<std::string, vistrel::Json>> groupe_generation(long long g) {
    std::vector<std::pair<std::string, vistrel::Json>> docs;
    for (std::string nom : {std::string("cameras.json"), std::string("streaming.json"), std::string("projects/lot/suite.json"),
                            "projects/p" + std::to_string(g % 4) + ".json"})
        docs.emplace_back(nom, vistrel::Json::object({{"generation", g}, {"cible", nom}}));
    return docs;
}

}  // namespace essai
