#pragma once
// Writing a render to the page: the creation of a new tree, the creation of a mounted tree
// again under its ids (a full rebuild), and the difference between a component's last tree and
// its new one (position or key matching). On the way it mounts, updates and drops the
// components it meets, through the runtime's narrow `MountHost` interface.
#include <memory>
#include <unordered_map>
#include <vector>

#include "dravik/base.hpp"
#include "dravik/mutations.hpp"
#include "dravik/node.hpp"

namespace dravik::detail {

// The page nodes of one VirtualDom: the next id (ids are never reused) and, for every live
// element, the component instance that rendered it, where event dispatch starts.
class ElementTable {
  public:
    ElementId add_element(ScopeId owner) {
        ElementId id = next_++;
        owners_[id] = owner;
        return id;
    }
    // A text or placeholder: it has an id but no listeners.
    ElementId add_leaf() { return next_++; }
    void forget(ElementId id) { owners_.erase(id); }
    // The instance that rendered a live element, or null.
    const ScopeId* owner(ElementId id) const {
        auto it = owners_.find(id);
        return it == owners_.end() ? nullptr : &it->second;
    }

  private:
    std::unordered_map<ElementId, ScopeId> owners_;
    ElementId next_ = 1;
};

// What the differ needs of the runtime for the components in a tree.
class MountHost {
  public:
    // Makes an instance of the component under `owner`, standing in `host` (the page element
    // its nodes go into) with the namespace `ns`, and renders it once into `rendered`.
    virtual ScopeId mount(ScopeId owner, std::shared_ptr<ComponentBox> props, ElementId host,
                          Namespace ns) = 0;
    // The last tree the instance rendered.
    virtual Node& rendered(ScopeId scope) = 0;
    // A new render of the parent placed the component node `fresh` where the instance
    // `fresh.scope()` stands, now inside `host`: the instance takes the fresh record and renders
    // again, writing to `sink`, when the record changed or the instance is dirty.
    virtual void update(Node& fresh, ElementId host, MutationSink& sink) = 0;
    // Drops the instance and everything it rendered.
    virtual void unmount(ScopeId scope) = 0;

  protected:
    ~MountHost() = default;
};

class Differ {
  public:
    Differ(MountHost& host, ElementTable& elements, MutationSink& sink)
        : host_(host), elements_(elements), sink_(sink) {}

    // Mounts a new tree of `owner`, inside `parent`; its top-level page nodes go to `roots`.
    void create(Node& n, ScopeId owner, ElementId parent, std::vector<ElementId>& roots);
    // Writes the creation of an already mounted tree again, under its ids.
    void recreate(const Node& n, std::vector<ElementId>& roots);
    // Writes the difference from `old` to `neu`, which takes over the ids of what it keeps.
    void diff(Node& old, Node& neu, ScopeId owner, ElementId parent);

  private:
    static bool same_shape(const Node& a, const Node& b);
    void write_props(const Node& n);
    void diff_attributes(const Node& old, const Node& neu);
    void diff_listeners(const Node& old, const Node& neu);
    void replace(Node& old, Node& neu, ScopeId owner, ElementId parent);
    void remove(Node& n);
    // Drops the components and element records of a tree that left the page.
    void forget(Node& n);
    void roots_of(const Node& n, std::vector<ElementId>& out) const;
    // The first (or last) page node of a tree.
    ElementId edge_root(const Node& n, bool last) const;
    void diff_children(std::vector<Node>& old_list, std::vector<Node>& new_list, ScopeId owner,
                       ElementId parent, bool element_list);
    // Matches children by key; false (nothing written) when a list repeats a key.
    bool keyed_diff(std::vector<Node>& old_list, std::vector<Node>& new_list, ScopeId owner,
                    ElementId parent, bool element_list);

    MountHost& host_;
    ElementTable& elements_;
    MutationSink& sink_;
};

}  // namespace dravik::detail
